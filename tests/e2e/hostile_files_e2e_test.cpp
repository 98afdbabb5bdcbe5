// Files planted by the owner of a vaultcase, met by the real service: it
// starts, serves and answers each request in its failure form.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/service_process.h"

namespace {

namespace fsys = std::filesystem;
using testsupport::httpRequest;
using testsupport::ServiceProcess;
using testsupport::TempDir;

TEST(HostileFilesE2E, PlantedIdentifiersNeitherStopStartUpNorHangRoutes) {
  TempDir home;
  const std::string vcs = home.sub("vcs");
  for (const char* name : {"good", "fifo", "huge"}) {
    fsys::create_directories(vcs + "/" + name + "/metadata2");
  }
  std::ofstream(vcs + "/good/metadata2/id") << "idgood";
  ASSERT_EQ(::mkfifo((vcs + "/fifo/metadata2/id").c_str(), 0600), 0);
  std::ofstream(vcs + "/huge/metadata2/id").close();
  ASSERT_EQ(::truncate((vcs + "/huge/metadata2/id").c_str(), off_t{1} << 40), 0);
  // A vaultcase whose "metadata2" leads to a directory it does not own.
  fsys::create_directories(home.sub("private"));
  std::ofstream(home.sub("private/secret")) << "x";
  fsys::create_directories(vcs + "/linked");
  fsys::create_directory_symlink(home.sub("private"), vcs + "/linked/metadata2");
  fsys::create_directories(home.sub("config"));
  std::ofstream(home.sub("config/ostrel.json")) << R"({"directories":[")" + vcs + R"("]})";

  ServiceProcess srv(home.path());
  ASSERT_TRUE(srv.ready()) << srv.stdoutText() << srv.stderrText();

  auto r = httpRequest("POST", srv.url("/idgood/orders"), "v1");
  EXPECT_EQ(r.status, 200) << r.body;
  r = httpRequest("GET", srv.url("/idgood/orders"));
  EXPECT_EQ(r.body, "v1");
  // A miss rescans past the same entries and still answers.
  r = httpRequest("GET", srv.url("/nosuch/orders"));
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(srv.stderrText().find("Failed to read vaultcase ID for directory: " + vcs + " - read " +
                                  vcs + "/fifo/metadata2/id: not a regular file"),
            std::string::npos);
  EXPECT_NE(srv.stderrText().find("read " + vcs + "/huge/metadata2/id: file too large"),
            std::string::npos);

  r = httpRequest("GET", srv.url("/id"), "", {{"VaultcasePath", vcs + "/fifo"}});
  EXPECT_EQ(r.status, 500);
  r = httpRequest("GET", srv.url("/list"), "", {{"VaultcasePath", vcs + "/linked"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Failed to open metadata directory for vaultcase: open " + vcs +
                        "/linked/metadata2: too many levels of symbolic links\n");
}

}  // namespace

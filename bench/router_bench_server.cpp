// Serves a constant 1 KiB reply at /data through the router, for load tests
// (bench/router_vs_nginx.sh). Prints "PORT <n>" once it listens.
#include <cstdio>
#include <string>

#include "hxutil/log.h"
#include "hxutil/http/router.h"

int main(int argc, char** argv) {
  std::string address = argc > 1 ? argv[1] : "127.0.0.1:0";
  hxutil::SetLogLevel(hxutil::LevelInfo);
  static const std::string kBody(1024, 'x');
  auto router = hxutil::NewRouter(address);
  router->AddRoute("GET", "/data", [](hxutil::ResponseWriter& w, hxutil::Request&,
                                      hxutil::RouteParams&) {
    (void)w.write(kBody);
    return hxutil::AppErrorPtr();
  });
  if (hxutil::Error err = router->Listen()) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  std::printf("PORT %u\n", static_cast<unsigned>(router->boundPort()));
  std::fflush(stdout);
  if (hxutil::Error err = router->Serve()) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  return 0;
}

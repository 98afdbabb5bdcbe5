// Reference for the context update benchmark: the file work of one update
// done directly, with nothing around it. Each thread owns a directory and
// loops: rename the file aside, create and write it, fsync it, fsync the
// directory. Prints "OPS <updates per second>" over all threads.
// With "temp", each loop writes the new file under a temporary name, forces
// it to disk and renames it into place before the directory sync: the order
// that never leaves a cut-short file at the name, and the service's own.
//
//   context_raw_loop <dir> <threads> <seconds> <bytes> [temp]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

void die(const char* what, const std::string& path) {
  std::perror((std::string(what) + " " + path).c_str());
  std::exit(1);
}

long loop(const std::string& dir, const std::string& data, bool viaTemp,
          std::atomic<bool>& stop) {
  ::mkdir(dir.c_str(), 0700);
  const std::string file = dir + "/ctx", backup = dir + "/ctx.backup";
  const std::string temp = dir + "/ctx#new";
  const std::string& written = viaTemp ? temp : file;
  const int create = viaTemp ? O_EXCL : O_TRUNC;
  long n = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    if (::rename(file.c_str(), backup.c_str()) != 0 && errno != ENOENT) die("rename", file);
    int fd = ::open(written.c_str(), O_WRONLY | O_CREAT | create | O_CLOEXEC, 0600);
    if (fd < 0) die("open", written);
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      die("write", written);
    }
    if (::fsync(fd) != 0) die("fsync", written);
    ::close(fd);
    if (viaTemp && ::rename(temp.c_str(), file.c_str()) != 0) die("rename", temp);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || ::fsync(dfd) != 0) die("fsync", dir);
    ::close(dfd);
    ++n;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const bool viaTemp = argc == 6 && std::string(argv[5]) == "temp";
  if (argc != 5 && !viaTemp) {
    std::fprintf(stderr, "usage: %s <dir> <threads> <seconds> <bytes> [temp]\n", argv[0]);
    return 2;
  }
  const std::string base = argv[1];
  const int threads = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  const std::string data(static_cast<size_t>(std::atol(argv[4])), 'x');

  std::atomic<bool> stop{false};
  std::vector<long> counts(static_cast<size_t>(threads));
  std::vector<std::thread> workers;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      counts[static_cast<size_t>(t)] = loop(base + "/t" + std::to_string(t), data, viaTemp, stop);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (auto& w : workers) w.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long total = 0;
  for (long c : counts) total += c;
  std::printf("OPS %.1f\n", static_cast<double>(total) / elapsed);
  return 0;
}

// UUID generation against the bare file work it must do (open, lock, read,
// seek, write, close of the 16-byte last-identifier file), with the system's
// time-based generator beside it.
#include <benchmark/benchmark.h>
#include <corvane/uuid.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "uuid/uuid_gen.h"

#ifdef CORVANE_HAVE_UUID_PEER
extern "C" void peer_uuid_generate_time(unsigned char out[16]);
#endif

namespace {

// A private last-identifier file on the same file system as the real one.
struct TempFile {
  TempFile() {
    char tmpl[] = "/tmp/corvane-uuid-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/last_uuid";
  }
  ~TempFile() {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  std::string dir, path;
};

void BM_BareFileSequence(benchmark::State& state) {
  TempFile f;
  const int init = open(f.path.c_str(), O_RDWR | O_CREAT, 0666);
  unsigned char buf[16] = {};
  (void)!write(init, buf, sizeof buf);
  close(init);
  for (auto _ : state) {
    const int fd = open(f.path.c_str(), O_RDWR);
    struct flock lk = {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    fcntl(fd, F_SETLKW, &lk);
    benchmark::DoNotOptimize(read(fd, buf, sizeof buf));
    buf[5]++;
    lseek(fd, 0, SEEK_SET);
    benchmark::DoNotOptimize(write(fd, buf, sizeof buf));
    close(fd);
  }
}
BENCHMARK(BM_BareFileSequence);

void BM_UuidGen(benchmark::State& state) {
  TempFile f;
  corvane::uuid::set_last_uuid_path(f.path.c_str());
  uuid_t u;
  uuid__gen(&u);  // the host identity is probed once, here
  for (auto _ : state) {
    uuid__gen(&u);
    benchmark::DoNotOptimize(u);
  }
  corvane::uuid::set_last_uuid_path(nullptr);
}
BENCHMARK(BM_UuidGen);

#ifdef CORVANE_HAVE_UUID_PEER
void BM_PeerUuidGenerateTime(benchmark::State& state) {
  unsigned char out[16];
  for (auto _ : state) {
    peer_uuid_generate_time(out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PeerUuidGenerateTime);
#endif

}  // namespace

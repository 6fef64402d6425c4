// Runs every fuzz target over its seed corpus, so the default build keeps the targets
// compiling and the seeds passing.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Declared with C linkage and the Entry signature, so each target can be passed to replay
// directly.
extern "C" int fuzz_varint(const uint8_t*, size_t);
extern "C" int fuzz_header(const uint8_t*, size_t);
extern "C" int fuzz_frames(const uint8_t*, size_t);
extern "C" int fuzz_transport_parameters(const uint8_t*, size_t);
extern "C" int fuzz_http3_frames(const uint8_t*, size_t);
extern "C" int fuzz_request(const uint8_t*, size_t);

namespace {

using Entry = int (*)(const uint8_t*, size_t);

void replay(const char* name, Entry entry) {
  const std::filesystem::path dir = std::filesystem::path(FUZZ_CORPUS_DIR) / name;
  // ASSERT_TRUE returns from replay at once, so a missing corpus directory fails the test instead
  // of reaching directory_iterator, which would throw.
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int n = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(f.path(), std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Any failure raised while entry runs is reported with this seed's path.
    SCOPED_TRACE(f.path().string());
    // The return value is ignored; a seed fails only through checks made inside entry.
    entry(data.data(), data.size());
    ++n;
  }
  // An empty corpus also fails, so a misnamed or emptied directory cannot pass silently.
  EXPECT_GT(n, 0) << "no seeds in " << dir;
}

TEST(FuzzReplay, Varint) { replay("varint", fuzz_varint); }
TEST(FuzzReplay, Header) { replay("header", fuzz_header); }
TEST(FuzzReplay, Frames) { replay("frames", fuzz_frames); }
TEST(FuzzReplay, TransportParameters) { replay("transport_parameters", fuzz_transport_parameters); }
TEST(FuzzReplay, Http3Frames) { replay("http3_frames", fuzz_http3_frames); }
TEST(FuzzReplay, Request) { replay("request", fuzz_request); }

}  // namespace

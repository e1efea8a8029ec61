// Hashes one file once, as the end of a recording does, for timing by sha256.sh.
//   sha256_tool FILE
// Prints the digest like `openssl dgst -sha256 -r` ("HEX *FILE") and, on standard error, the
// milliseconds of the call itself; exits 1 with the reason on failure.
#include <chrono>
#include <cstdio>
#include <exception>

#include "capture_core/wav_file.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  try {
    const auto begin = std::chrono::steady_clock::now();
    const std::string hex = qh::StereoWavWriter::sha256Hex(argv[1]);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - begin;
    std::printf("%s *%s\n", hex.c_str(), argv[1]);
    std::fprintf(stderr, "%.3f\n", took.count());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

// Fuzzes the MP4 box scan, the chunk-offset patching and the fast-start rewrite with arbitrary
// bytes, and checks what a successful rewrite promises: same length, ftyp then moov, the other
// bytes moved unchanged, the input untouched.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "capture_core/mp4_fast_start.h"
#include "capture_core/mp4_layout.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Aborting makes the fuzzer keep the input as a crash. Because this never returns, callers may
// rely on the tested condition afterwards, as checkRewrite() does with `moov`.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "mp4_fuzz: %s\n", what);
  std::abort();
}

// One scratch folder per process, on tmpfs when there is one (the rewrite syncs its output).
const std::string& scratch() {
  static const std::string dir = [] {
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/mp4_fuzz.XXXXXX";
    // mkdtemp() replaces the XXXXXX in place, so `pattern` holds the real folder name afterwards.
    if (!mkdtemp(pattern.data())) {
      fail("mkdtemp");
    }
    return pattern;
  }();
  // Registered once, after `dir` is built, so the handler runs before `dir` is destroyed. The
  // files go first because rmdir() removes only an empty folder. abort() skips exit handlers, so a
  // failing run leaves its files behind.
  static const bool cleanup = [] {
    std::atexit([] {
      const std::string in = dir + "/in.mp4";
      unlink((in + ".faststart").c_str());
      unlink(in.c_str());
      rmdir(dir.c_str());
    });
    return true;
  }();
  (void)cleanup;
  return dir;
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  // The same path serves every input; without O_TRUNC a shorter input would keep the tail of the
  // previous one.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    fail("open input");
  }
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    fail("write input");
  }
  close(fd);
}

bool readFile(const std::string& path, Bytes& out) {
  out.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  uint8_t buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    out.insert(out.end(), buf, buf + n);
  }
  close(fd);
  // read() gives 0 at the end of the file and -1 on an error, so a partial read is reported as
  // failure.
  return n == 0;
}

// Compares `n` bytes of `a` from `aAt` with `b`. A range that runs past the end of `a` is a
// mismatch, not an overread.
bool equal(const Bytes& a, size_t aAt, const uint8_t* b, size_t n) {
  return aAt + n <= a.size() && (n == 0 || std::memcmp(a.data() + aAt, b, n) == 0);
}

void checkRewrite(const uint8_t* data, size_t size) {
  const std::string in = scratch() + "/in.mp4";
  const std::string out = in + ".faststart";
  writeFile(in, data, size);
  // Removes any earlier output, so the existence checks below speak of this run only.
  unlink(out.c_str());
  const qh::MP4Layout before(in);

  bool rewritten = false;
  try {
    // True means rewritten, false means left alone. A Failure leaves `rewritten` false, so it
    // passes through the same checks as a file left alone.
    rewritten = qh::MP4FastStart::rewrite(in, out);
  } catch (const qh::MP4FastStart::Failure&) {
    if (access(out.c_str(), F_OK) == 0) {
      fail("output left behind after a failure");
    }
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    fail("file-system error on a scratch file");
  }

  Bytes input;
  if (!readFile(in, input) || !equal(input, 0, data, size) || input.size() != size) {
    fail("input modified");
  }
  if (!rewritten) {
    if (access(out.c_str(), F_OK) == 0) {
      fail("output written for a file left alone");
    }
    return;
  }
  if (!before.problems.empty() || before.fastStart()) {
    fail("rewrote a file it should not have");
  }

  Bytes output;
  if (!readFile(out, output)) {
    fail("output unreadable");
  }
  if (output.size() != size) {
    fail("output length differs");
  }
  const qh::MP4Box& ftyp = before.boxes.front();
  const qh::MP4Box* moov = nullptr;
  for (const auto& box : before.boxes) {
    if (box.type == "moov") {
      moov = &box;
      break;
    }
  }
  if (!moov) {
    fail("rewrote a file without moov");
  }
  const size_t ftypEnd = ftyp.end(), moovAt = moov->offset, moovEnd = moov->end();
  if (!equal(output, 0, data, ftypEnd)) {
    fail("ftyp changed");
  }
  // Moving moov forward shifts the bytes between ftyp and moov by its size. With ftyp at 0 to 24,
  // data at 24 to 1024 and a moov of 200 bytes at 1024, the data must start at 224 in the output.
  // Bytes from 1224 on keep their place.
  if (!equal(output, ftypEnd + moov->size, data + ftypEnd, moovAt - ftypEnd)) {
    fail("data before the movie header changed");
  }
  if (!equal(output, moovEnd, data + moovEnd, size - moovEnd)) {
    fail("data after it changed");
  }

  const qh::MP4Layout after(out);
  if (!after.problems.empty() || !after.fastStart()) {
    fail("output is not a fast-start file");
  }
  // Only the type, place and size of moov are compared, since its chunk offsets are meant to
  // change.
  if (after.boxes.size() < 2 || after.boxes[1].type != "moov" ||
      after.boxes[1].size != moov->size) {
    fail("moov is not right after ftyp");
  }
  unlink(out.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The header parser on its own, with the limit anywhere around the position.
  const uint64_t at = size > 0 ? data[0] : 0;
  // The first byte is the position and half the input length the room after it: 40 bytes starting
  // with 100 give position 100 and limit 120, both beyond the data.
  if (auto box = qh::MP4Layout::header({data, size}, at, at + size / 2)) {
    // A box header takes 8 bytes, or 16 with a 64-bit size, and the box size includes it.
    if (box->size < box->headerSize || (box->headerSize != 8 && box->headerSize != 16)) {
      fail("impossible header");
    }
  }

  // The patcher over the whole input, shifting everything it may.
  Bytes bytes(data, data + size);
  try {
    qh::MP4FastStart::shiftChunkOffsets(bytes, {0, bytes.size()}, 8, UINT32_MAX, size);
  } catch (const qh::MP4FastStart::Failure&) {
  }
  if (bytes.size() != size) {
    fail("patching changed the length");
  }

  checkRewrite(data, size);
  return 0;
}

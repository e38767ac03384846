#include "annexb_clip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vdosim {
namespace {

// Position of the next "00 00 01" at or after `from`, or bytes.size().
size_t FindStartCode(std::span<const uint8_t> bytes, size_t from) {
  for (size_t i = from; i + 3 <= bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) return i;
  }
  return bytes.size();
}

enum NalType : uint8_t {
  kSlice = 1,
  kSliceDataPartitionA = 2,
  kIdrSlice = 5,
  kSei = 6,
  kSps = 7,
  kPps = 8,
  kAud = 9,
};

bool IsVcl(uint8_t type) { return type >= 1 && type <= 5; }

// NAL unit types that, after a slice, open the next access unit: SEI, SPS,
// PPS, and 14..18 (prefix NAL unit, subset SPS, reserved).
bool IsPrefixOfNextUnit(uint8_t type) {
  return type == kSei || type == kSps || type == kPps || (type >= 14 && type <= 18);
}

}  // namespace

std::vector<AccessUnit> SplitAccessUnits(std::span<const uint8_t> bytes) {
  std::vector<AccessUnit> units;
  size_t unit_start = 0;
  bool in_unit = false;
  bool unit_has_slice = false;

  size_t sc = FindStartCode(bytes, 0);
  while (sc < bytes.size()) {
    const size_t header = sc + 3;
    const size_t next = FindStartCode(bytes, header);
    // A four-byte start code: its leading zero belongs to this NAL unit.
    const size_t nal_start = (sc > 0 && bytes[sc - 1] == 0) ? sc - 1 : sc;
    if (header < next) {
      const uint8_t type = bytes[header] & 0x1f;
      bool opens_unit;
      if (type == kAud) {
        opens_unit = true;
      } else if (IsPrefixOfNextUnit(type)) {
        opens_unit = unit_has_slice;
      } else if (type == kSlice || type == kSliceDataPartitionA || type == kIdrSlice) {
        // first_mb_in_slice is the first ue(v) of the slice header: it is 0
        // exactly when the header's first bit is 1.
        const bool first_mb_zero = header + 1 < next && (bytes[header + 1] & 0x80) != 0;
        opens_unit = unit_has_slice && first_mb_zero;
      } else {
        opens_unit = false;
      }
      if (!in_unit) {
        unit_start = nal_start;
        in_unit = true;
      } else if (opens_unit && nal_start > unit_start) {
        units.push_back({unit_start, nal_start - unit_start});
        unit_start = nal_start;
        unit_has_slice = false;
      }
      if (IsVcl(type)) unit_has_slice = true;
    }
    sc = next;
  }
  if (in_unit) units.push_back({unit_start, bytes.size() - unit_start});
  return units;
}

std::shared_ptr<const Clip> LoadClip(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& why) {
    *error = "cannot read H.264 file " + path + ": " + why;
    return nullptr;
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  auto clip = std::make_shared<Clip>();
  struct stat st {};
  std::string failure;
  if (::fstat(fd, &st) != 0) {
    failure = std::strerror(errno);
  } else if (static_cast<uint64_t>(st.st_size) > kMaxClipBytes) {
    failure = "larger than " + std::to_string(kMaxClipBytes >> 20) + " MiB";
  } else {
    clip->bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < clip->bytes.size()) {
      const ssize_t n = ::read(fd, clip->bytes.data() + done, clip->bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = std::strerror(errno);
        break;
      }
      if (n == 0) break;  // the file shrank while we read it
      done += static_cast<size_t>(n);
    }
    clip->bytes.resize(done);
  }
  ::close(fd);
  if (!failure.empty()) return fail(failure);
  clip->units = SplitAccessUnits(clip->bytes);
  if (clip->units.empty()) return fail("no H.264 start code in it");
  return clip;
}

}  // namespace vdosim

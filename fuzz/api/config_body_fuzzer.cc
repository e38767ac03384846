// An update body, delivered in chunks of a size taken from the first byte:
// reading stops within the limit, and whatever decodes can be applied.
#include <cstring>
#include <string>

#include "api/config_update.h"

namespace {

class ChunkedSource final : public qb::BodySource {
 public:
  ChunkedSource(const uint8_t* data, size_t size, size_t chunk)
      : data_(data), size_(size), chunk_(chunk) {}
  qb::Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min({n, chunk_, size_ - pos_});
    std::memcpy(buf, data_ + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ChunkedSource body(data + 1, size - 1, 1 + data[0] % 64);
  qb::Result<std::string> held = qb::ReadFirstJsonValue(body, 4096);
  if (!held.ok() || held->size() > 4096) __builtin_trap();
  qb::Result<qb::ConfigUpdate> update = qb::DecodeConfigUpdate(*held);
  if (update.ok()) {
    qb::AppConfig settings;
    qb::ApplyConfigUpdate(*update, settings);
  }
  return 0;
}

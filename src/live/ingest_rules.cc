/*
 * Judges a stream's measured shape against the rules of the service it is sent to and returns
 * readable warnings. DestinationOf maps the ingest URL's host to a destination, RulesOf gives that
 * destination's key frame interval and bit rate and size limits, and IngestWarnings compares them
 * with a StreamShape, adding YouTube's bit rate ranges per resolution. FirstGopMeter builds that
 * StreamShape from the first key frame up to the next key frame or kMaxMs, reports it once and
 * ignores every later picture.
 */
#include "live/ingest_rules.h"

#include <algorithm>
#include <array>

#include "core/text_format.h"
#include "core/unicode_space.h"
#include "live/ingest_url.h"

namespace qb {
namespace {

// Matches the domain itself or any subdomain: "a.youtube.com" matches, while "notyoutube.com" does
// not because the character before the suffix must be a dot.
bool HostIsIn(std::string_view host, std::string_view domain) {
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);  // a fully qualified name
  if (host.size() < domain.size()) return false;
  if (host.size() == domain.size()) return host == domain;
  return host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// Lowercases ASCII letters only; other bytes pass through unchanged.
std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

// YouTube's encoder settings for H.264 (kbit/s), by the picture's shorter
// side; rows from 720p up have their own ranges at 60 fps.
struct YouTubeRow {
  uint32_t lines;
  int64_t min30, max30, min60, max60;
};
// Rows run from the largest resolution down, so the first row whose lines the short side reaches
// is the one that applies.
constexpr std::array<YouTubeRow, 7> kYouTubeRows = {{
    {2160, 13'000, 34'000, 20'000, 51'000},
    {1440, 6'000, 13'000, 9'000, 18'000},
    {1080, 3'000, 6'000, 4'500, 9'000},
    {720, 1'500, 4'000, 2'250, 6'000},
    {480, 500, 2'000, 500, 2'000},
    {360, 400, 1'000, 400, 1'000},
    {240, 300, 700, 300, 700},
}};
constexpr int kHighFrameRate = 48;  // from here the 60 fps rows apply

struct Rules {
  std::string_view name;
  int64_t key_ms;    // the longest key frame interval
  int64_t max_kbps;  // 0: no limit of its own
  uint32_t max_long_side = 0;
  uint32_t max_short_side = 0;
};

// Destinations not named here fall through to generic rules: a 4 s key frame interval and no bit
// rate limit.
Rules RulesOf(Destination d) {
  switch (d) {
    case Destination::kYouTube:
      return {"YouTube Live", 4'000, 0};
    case Destination::kTwitch:
      return {"Twitch", 2'000, 6'000};
    case Destination::kFacebook:
      return {"Facebook Live", 2'000, 4'000, 1920, 1080};
    case Destination::kOther:
      break;
  }
  return {"a generic ingest", 4'000, 0};
}

std::string Mbit(int64_t kbps) { return OneDecimal(kbps) + " Mbit/s"; }

constexpr int64_t kKeyGraceMs = 100;
// A 10 % tolerance in integer arithmetic: with a 6,000 kbit/s limit, Above is true only from 6,601
// kbit/s on, and with a floor of 3,000, Below is true only under 2,700.
bool Above(int64_t value, int64_t limit) { return value * 10 > limit * 11; }
bool Below(int64_t value, int64_t limit) { return value * 10 < limit * 9; }

}  // namespace

Destination DestinationOf(std::string_view ingest_url) {
  // An empty or whitespace-only URL counts as YouTube; a URL that does not parse counts as another
  // service.
  if (TrimUnicodeSpace(ingest_url).empty()) return Destination::kYouTube;
  auto target = ParseIngestUrl(ingest_url);
  if (!target) return Destination::kOther;
  const std::string host = Lower(target->host);
  if (HostIsIn(host, "youtube.com")) return Destination::kYouTube;
  if (HostIsIn(host, "twitch.tv") || HostIsIn(host, "live-video.net")) return Destination::kTwitch;
  if (HostIsIn(host, "facebook.com")) return Destination::kFacebook;
  return Destination::kOther;
}

std::vector<std::string> IngestWarnings(Destination destination, const StreamShape& shape) {
  const Rules rules = RulesOf(destination);
  const std::string name(rules.name);
  std::vector<std::string> out;
  // Without a second key frame, the interval is the time measured with no key frame at all, so it
  // is reported as a gap and not as an interval.
  if (!shape.second_key_seen) {
    out.push_back("no key frame for " + OneDecimal(shape.key_interval_ms) + " s; " + name +
                  " needs one every " + OneDecimal(rules.key_ms) + " s or less");
  } else if (shape.key_interval_ms > rules.key_ms + kKeyGraceMs) {
    out.push_back("key frame every " + OneDecimal(shape.key_interval_ms) + " s; " + name +
                  " needs " + OneDecimal(rules.key_ms) + " s or less");
  }
  if (rules.max_kbps > 0 && Above(shape.video_kbps, rules.max_kbps)) {
    out.push_back("video at " + Mbit(shape.video_kbps) + "; " + name + " takes " +
                  Mbit(rules.max_kbps) + " or less");
  }
  const uint32_t long_side = std::max(shape.width, shape.height);
  const uint32_t short_side = std::min(shape.width, shape.height);
  if (rules.max_long_side > 0 &&
      (long_side > rules.max_long_side || short_side > rules.max_short_side)) {
    out.push_back("picture " + std::to_string(shape.width) + "\xC3\x97" +
                  std::to_string(shape.height) + "; " + name + " takes " +
                  std::to_string(rules.max_long_side) + "\xC3\x97" +
                  std::to_string(rules.max_short_side) + " or less");
  }
  if (destination == Destination::kYouTube && short_side > 0) {
    // A short side under 240 lines falls back to the last row; a short side of 1000 picks the 720
    // row.
    const YouTubeRow* row = &kYouTubeRows.back();
    for (const YouTubeRow& r : kYouTubeRows) {
      if (short_side >= r.lines) {
        row = &r;
        break;
      }
    }
    const bool high = shape.fps >= kHighFrameRate;
    const int64_t lo = high ? row->min60 : row->min30;
    const int64_t hi = high ? row->max60 : row->max30;
    if (Below(shape.video_kbps, lo) || Above(shape.video_kbps, hi)) {
      std::string label = std::to_string(row->lines) + "p";
      // Only rows from 720 up have separate 30 and 60 fps ranges, so only their labels name the
      // frame rate.
      if (row->lines >= 720) label += high ? "60" : "30";
      out.push_back("video at " + Mbit(shape.video_kbps) + "; " + name + " wants " +
                    OneDecimal(lo) + "\xE2\x80\x93" + Mbit(hi) + " for " + label);
    }
  }
  return out;
}

std::optional<StreamShape> FirstGopMeter::Picture(int64_t ts_us, bool key, int64_t bytes) {
  if (done_) return std::nullopt;
  if (!started_) {
    if (!key) return std::nullopt;
    started_ = true;
    first_key_us_ = ts_us;
  }
  const int64_t elapsed_ms = (ts_us - first_key_us_) / 1000;
  // A key frame at the same millisecond as the first, or before any picture is counted, is taken
  // as part of the group and does not end it.
  const bool second_key = key && pictures_ > 0 && elapsed_ms > 0;
  if (!second_key && elapsed_ms < kMaxMs) {
    bytes_ += bytes;
    ++pictures_;
    return std::nullopt;
  }
  done_ = true;
  StreamShape shape;
  shape.key_interval_ms = elapsed_ms;
  shape.second_key_seen = second_key;
  if (elapsed_ms > 0) {
    // Bytes times 8 per millisecond gives kbit/s: 500,000 bytes over 2,000 ms is 2,000 kbit/s; the
    // frame rate is rounded, for example 29 pictures in 1,000 ms gives 29.
    shape.video_kbps = bytes_ * 8 / elapsed_ms;
    shape.fps =
        static_cast<int>((static_cast<int64_t>(pictures_) * 1000 + elapsed_ms / 2) / elapsed_ms);
  }
  return shape;
}

}  // namespace qb

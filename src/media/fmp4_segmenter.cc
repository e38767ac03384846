#include "media/fmp4_segmenter.h"

#include <algorithm>
#include <cassert>

#include "core/byte_writer.h"

namespace qb::media {
namespace {

constexpr uint32_t kSyncSampleFlags = 0x02000000;     // sample_depends_on = 2 (an I picture)
constexpr uint32_t kNonSyncSampleFlags = 0x00010000;  // sample_is_non_sync_sample
constexpr int64_t kFallbackFrameUs = 33333;           // one frame at 30 fps

void PutUnityMatrix(ByteWriter& w) {
  const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (uint32_t v : m) w.put_u32(v);
}

void PutFullBoxHeader(ByteWriter& w, uint8_t version, uint32_t flags) {
  w.put_u8(version);
  w.put_u24(flags);
}

// A box whose children are written by `body`; fails when it reaches 4 GiB.
template <typename Body>
Status Box(ByteWriter& w, const char* type, Body&& body) {
  const size_t mark = w.begin_box(type);
  if (Status s = body(); !s) return s;
  return w.end_box(mark);
}

// stsd, stts, stsc, stco: version/flags 0, entry_count 0 (all samples live in
// fragments).
Status EmptyTable(ByteWriter& w, const char* type) {
  return Box(w, type, [&] {
    PutFullBoxHeader(w, 0, 0);
    w.put_u32(0);
    return Ok();
  });
}

// Init segment:
//   ftyp  cmfc, 0, [dash iso6]
//   moov
//     mvhd   timescale 90000, next_track_ID 2
//     mvex/trex  track 1, no defaults
//     trak
//       tkhd  flags 7, track 1, width/height 16.16
//       mdia
//         mdhd  timescale 90000, language "und"
//         hdlr  vide "pavok video handler"
//         minf
//           vmhd, dinf/dref/url (self-contained)
//           stbl
//             stsd/avc1/avcC, stts, stsc, stsz, stco (all empty)
Status WriteInit(ByteWriter& w, uint32_t width, uint32_t height, ByteView record) {
  if (Status s = Box(w, "ftyp",
                     [&] {
                       w.put_text("cmfc");
                       w.put_u32(0);
                       w.put_text("dash");
                       w.put_text("iso6");
                       return Ok();
                     });
      !s) {
    return s;
  }
  return Box(w, "moov", [&]() -> Status {
    if (Status s = Box(w, "mvhd",
                       [&] {
                         PutFullBoxHeader(w, 0, 0);
                         w.put_u32(0);  // creation_time
                         w.put_u32(0);  // modification_time
                         w.put_u32(kTimescale);
                         w.put_u32(0);           // duration
                         w.put_u32(0x00010000);  // rate 1.0
                         w.put_u16(0x0100);      // volume 1.0
                         w.put_zeros(10);
                         PutUnityMatrix(w);
                         w.put_zeros(24);  // pre_defined
                         w.put_u32(2);     // next_track_ID
                         return Ok();
                       });
        !s) {
      return s;
    }
    if (Status s = Box(w, "mvex",
                       [&] {
                         return Box(w, "trex", [&] {
                           PutFullBoxHeader(w, 0, 0);
                           w.put_u32(1);  // track_ID
                           w.put_u32(1);  // default_sample_description_index
                           w.put_u32(0);  // default_sample_duration
                           w.put_u32(0);  // default_sample_size
                           w.put_u32(0);  // default_sample_flags
                           return Ok();
                         });
                       });
        !s) {
      return s;
    }
    return Box(w, "trak", [&]() -> Status {
      if (Status s = Box(w, "tkhd",
                         [&] {
                           PutFullBoxHeader(w, 0, 0x000007);  // enabled, in movie, in preview
                           w.put_u32(0);                      // creation_time
                           w.put_u32(0);                      // modification_time
                           w.put_u32(1);                      // track_ID
                           w.put_zeros(4);
                           w.put_u32(0);  // duration
                           w.put_zeros(8);
                           w.put_u16(0);  // layer
                           w.put_u16(0);  // alternate_group
                           w.put_u16(0);  // volume
                           w.put_zeros(2);
                           PutUnityMatrix(w);
                           w.put_u32(width << 16);  // 16.16 fixed point
                           w.put_u32(height << 16);
                           return Ok();
                         });
          !s) {
        return s;
      }
      return Box(w, "mdia", [&]() -> Status {
        if (Status s =
                Box(w, "mdhd",
                    [&] {
                      PutFullBoxHeader(w, 0, 0);
                      w.put_u32(0);  // creation_time
                      w.put_u32(0);  // modification_time
                      w.put_u32(kTimescale);
                      w.put_u32(0);       // duration
                      w.put_u16(0x55C4);  // "und": ('u'-0x60)<<10 | ('n'-0x60)<<5 | ('d'-0x60)
                      w.put_u16(0);       // pre_defined
                      return Ok();
                    });
            !s) {
          return s;
        }
        if (Status s = Box(w, "hdlr",
                           [&] {
                             PutFullBoxHeader(w, 0, 0);
                             w.put_u32(0);  // pre_defined
                             w.put_text("vide");
                             w.put_zeros(12);
                             w.put_text("pavok video handler");
                             w.put_u8(0);
                             return Ok();
                           });
            !s) {
          return s;
        }
        return Box(w, "minf", [&]() -> Status {
          if (Status s = Box(w, "vmhd",
                             [&] {
                               PutFullBoxHeader(w, 0, 1);
                               w.put_u16(0);    // graphicsmode
                               w.put_zeros(6);  // opcolor
                               return Ok();
                             });
              !s) {
            return s;
          }
          if (Status s = Box(w, "dinf",
                             [&] {
                               return Box(w, "dref", [&] {
                                 PutFullBoxHeader(w, 0, 0);
                                 w.put_u32(1);  // entry_count
                                 return Box(w, "url ", [&] {
                                   PutFullBoxHeader(w, 0, 1);  // media in the same file
                                   return Ok();
                                 });
                               });
                             });
              !s) {
            return s;
          }
          return Box(w, "stbl", [&]() -> Status {
            if (Status s = Box(w, "stsd",
                               [&] {
                                 PutFullBoxHeader(w, 0, 0);
                                 w.put_u32(1);  // entry_count
                                 return Box(w, "avc1", [&] {
                                   w.put_zeros(6);
                                   w.put_u16(1);  // data_reference_index
                                   w.put_zeros(16);
                                   w.put_u16(uint16_t(width));
                                   w.put_u16(uint16_t(height));
                                   w.put_u32(0x00480000);  // horizresolution, 72 dpi
                                   w.put_u32(0x00480000);  // vertresolution
                                   w.put_zeros(4);
                                   w.put_u16(1);  // frame_count
                                   static constexpr char kCompressor[] = "pavok video packager";
                                   w.put_u8(sizeof(kCompressor) - 1);
                                   w.put_text(kCompressor);
                                   w.put_zeros(32 - 1 - (sizeof(kCompressor) - 1));
                                   w.put_u16(0x0018);  // depth
                                   w.put_u16(0xFFFF);  // pre_defined
                                   return Box(w, "avcC", [&] {
                                     w.put_bytes(record);
                                     return Ok();
                                   });
                                 });
                               });
                !s) {
              return s;
            }
            if (Status s = EmptyTable(w, "stts"); !s) return s;
            if (Status s = EmptyTable(w, "stsc"); !s) return s;
            if (Status s = Box(w, "stsz",
                               [&] {
                                 PutFullBoxHeader(w, 0, 0);
                                 w.put_u32(0);  // sample_size
                                 w.put_u32(0);  // sample_count
                                 return Ok();
                               });
                !s) {
              return s;
            }
            return EmptyTable(w, "stco");
          });
        });
      });
    });
  });
}

}  // namespace

uint32_t UsToTimescale(int64_t us) {
  // Wrapping multiply, as the signed 64-bit arithmetic of the contract wraps.
  const int64_t scaled = static_cast<int64_t>(static_cast<uint64_t>(us) * 9u);
  return static_cast<uint32_t>(scaled / 100);
}

uint32_t Segmenter::ScaleCarrying(int64_t us) {
  // Truncating each frame on its own would lose up to a tick per frame: at
  // 30 fps the stored timeline falls 19 s a day behind the camera, and the
  // joined recording repeats a decode time every 150 s. The hundredths of a
  // tick left over are carried into the next duration instead.
  const uint64_t scaled = static_cast<uint64_t>(us) * 9u + carry_;
  carry_ = static_cast<uint32_t>(scaled % 100);
  return static_cast<uint32_t>(scaled / 100);
}

void Segmenter::ObserveParams(ByteView data) { ObserveParams(data, NalIndex(data)); }

namespace {

// Replaces `held` by `found` unless `found` is empty or the same units.
void Replace(std::vector<Bytes>& held, const std::vector<ByteView>& found) {
  if (found.empty()) return;
  const bool same = std::equal(held.begin(), held.end(), found.begin(), found.end(),
                               [](const Bytes& a, ByteView b) {
                                 return std::equal(a.begin(), a.end(), b.begin(), b.end());
                               });
  if (same) return;
  held.clear();
  for (ByteView u : found) held.emplace_back(u.begin(), u.end());
}

// `au`'s index, or one built into `scratch` for an access unit made without.
const NalIndex& IndexOf(const AU& au, NalIndex& scratch) {
  if (au.units.size() > 0 || au.data.empty()) return au.units;
  scratch.Build(au.data);
  return scratch;
}

}  // namespace

void Segmenter::ObserveParams(ByteView data, const NalIndex& index) {
  index.ParameterSets(data, found_sps_, found_pps_);
  Replace(sps_, found_sps_);
  Replace(pps_, found_pps_);
}

Result<Bytes> Segmenter::InitSegment() const {
  if (!HasParams()) return Error("fmp4: no SPS/PPS observed yet");
  Result<SpsInfo> info = ParseSps(sps_.front());
  if (!info) {
    return Error::Wrap("fmp4: set avc descriptor: ",
                       Error::Wrap("could not parse SPS NALU: ", info.error()));
  }
  Result<Bytes> record = AvcDecoderConfigRecord(sps_, pps_);
  if (!record) return Error::Wrap("fmp4: set avc descriptor: ", record.error());

  ByteWriter w(614 + 8 + record->size());
  if (Status s = WriteInit(w, info->width, info->height, *record); !s) {
    return Error::Wrap("fmp4: encode init: ", s.error());
  }
  assert(w.size() == 614 + 8 + record->size());
  return w.take();
}

// Media segment (n samples):
//   moof                       84 + 16n, or 88 + 16n with a 64-bit tfdt
//     mfhd  sequence_number
//     traf
//       tfhd  flags 0x020000 (default-base-is-moof), track_ID
//       tfdt  baseMediaDecodeTime, version 1 only from 2^32 ticks on
//       trun  version 1, flags 0xF01, n, data_offset = moof size + 8,
//             n × {duration, size, flags, composition offset 0}
//   mdat                       8 + sample bytes
Result<Bytes> Segmenter::Segment(std::span<const AU> aus, int64_t next_ts_us) {
  if (aus.empty()) return Error("fmp4: empty segment");
  const uint32_t sequence_number = seq_num_++;

  // Timing first: it needs only to know which access units yield a sample.
  samples_.clear();
  const uint64_t base_decode_time = decode_time_;
  uint64_t sample_bytes = 0;
  NalIndex scratch;
  for (size_t i = 0; i < aus.size(); ++i) {
    const AU& au = aus[i];
    const NalIndex& units = IndexOf(au, scratch);
    if (!units.HasSampleData()) continue;  // nothing to show: no sample, no time
    const int64_t next = i + 1 < aus.size() ? aus[i + 1].ts_us : next_ts_us;
    const int64_t delta =
        static_cast<int64_t>(static_cast<uint64_t>(next) - static_cast<uint64_t>(au.ts_us));
    uint32_t duration = delta > 0 ? ScaleCarrying(delta) : 0;
    if (duration == 0) duration = UsToTimescale(kFallbackFrameUs);
    samples_.push_back({duration, au.is_idr ? kSyncSampleFlags : kNonSyncSampleFlags, i});
    decode_time_ += duration;
    sample_bytes += units.AvccSize();
  }
  // decode_time_ now holds the advanced time; a failed write below keeps it.

  const uint64_t n = samples_.size();
  const bool wide_tfdt = base_decode_time >= (uint64_t{1} << 32);
  const uint64_t moof_size = 8 + 16 + 8 + 16 + (wide_tfdt ? 20 : 16) + 20 + 16 * n;
  if (Status s = ByteWriter::CheckBoxSize(moof_size); !s) {
    return Error::Wrap("fmp4: encode fragment: ", s.error());
  }
  ByteWriter w(static_cast<size_t>(moof_size + 8 + sample_bytes));

  const size_t moof = w.begin_box("moof");
  const size_t mfhd = w.begin_box("mfhd");
  PutFullBoxHeader(w, 0, 0);
  w.put_u32(sequence_number);
  Status s = w.end_box(mfhd);
  const size_t traf = w.begin_box("traf");
  const size_t tfhd = w.begin_box("tfhd");
  PutFullBoxHeader(w, 0, 0x020000);
  w.put_u32(track_id_);
  if (s) s = w.end_box(tfhd);
  const size_t tfdt = w.begin_box("tfdt");
  if (wide_tfdt) {
    PutFullBoxHeader(w, 1, 0);
    w.put_u64(base_decode_time);
  } else {
    PutFullBoxHeader(w, 0, 0);
    w.put_u32(static_cast<uint32_t>(base_decode_time));
  }
  if (s) s = w.end_box(tfdt);
  const size_t trun = w.begin_box("trun");
  PutFullBoxHeader(w, 1, 0x000F01);
  w.put_u32(static_cast<uint32_t>(n));
  w.put_u32(static_cast<uint32_t>(moof_size + 8));  // data_offset: first sample byte from moof
  const size_t first_entry = w.size();
  for (const Sample& sample : samples_) {
    w.put_u32(sample.duration);
    w.put_u32(0);  // size, known once the sample is written
    w.put_u32(sample.flags);
    w.put_u32(0);  // composition time offset: pictures come in presentation order
  }
  if (s) s = w.end_box(trun);
  if (s) s = w.end_box(traf);
  if (s) s = w.end_box(moof);
  assert(w.size() == moof_size);

  const size_t mdat = w.begin_box("mdat");
  for (size_t k = 0; k < samples_.size(); ++k) {
    const AU& au = aus[samples_[k].au];
    const size_t size = IndexOf(au, scratch).AppendAvcc(au.data, w.buffer());
    w.patch_u32(first_entry + 16 * k + 4, static_cast<uint32_t>(size));  // the mdat check covers it
  }
  if (s) s = w.end_box(mdat);
  if (!s) return Error::Wrap("fmp4: encode fragment: ", s.error());
  return w.take();
}

}  // namespace qb::media

// NAL splitting, the parameter-set scan and the sample conversion on arbitrary
// bytes, checked against the rules written out byte by byte; then the bytes go
// through a segmenter as one access unit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "media/fmp4_segmenter.h"
#include "media/h264.h"
#include "media/h264_test_util.h"

using namespace qb;
using namespace qb::media;

// Checks every H.264 helper against an expectation rebuilt by hand from the reference split,
// aborting on the first mismatch. Each non-empty unit other than SPS, PPS or delimiter gets a
// 4-byte big-endian length prefix to form the expected AVCC, and any slice or IDR slice sets the
// VCL and key-frame flags. SPS and PPS from a second reference split must match FindParameterSets.
// The same bytes then go twice to a Segmenter as two access units, and the fragment size must
// equal 84, plus 32 when there is sample data, plus 8, plus twice the AVCC size: 10 AVCC bytes
// give 144.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView d(data, size);
  const std::vector<Bytes> units = testing::ReferenceSplit(d, 3, false);
  if (SplitNalUnits(d) != units) std::abort();

  Bytes avcc;
  bool vcl = false, idr = false;
  for (const Bytes& u : units) {
    if (u.empty()) continue;
    const int type = u[0] & 0x1F;
    vcl = vcl || type == kNalSlice || type == kNalIdrSlice;
    idr = idr || type == kNalIdrSlice;
    if (type == kNalSPS || type == kNalPPS || type == kNalAUD) continue;
    const uint32_t n = uint32_t(u.size());
    avcc.insert(avcc.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    avcc.insert(avcc.end(), u.begin(), u.end());
  }
  if (AvccFromAnnexB(d) != avcc || AvccSizeFromAnnexB(d) != avcc.size()) std::abort();
  if (HasSampleData(d) != !avcc.empty() || HasVCL(d) != vcl || IsKeyframe(d) != idr) std::abort();

  std::vector<Bytes> sps, pps;
  for (const Bytes& u : testing::ReferenceSplit(d, 4, true)) {
    if (!u.empty() && (u[0] & 0x1F) == kNalSPS) sps.push_back(u);
    if (!u.empty() && (u[0] & 0x1F) == kNalPPS) pps.push_back(u);
  }
  const ParameterSets sets = FindParameterSets(d);
  if (sets.sps != sps || sets.pps != pps) std::abort();

  Segmenter seg;
  seg.ObserveParams(d);
  if (seg.HasParams()) (void)seg.InitSegment();
  const std::vector<AU> aus = {{Bytes(data, data + size), 0, idr},
                               {Bytes(data, data + size), 33'333, false}};
  Result<Bytes> fragment = seg.Segment(aus, 66'666);
  if (!fragment.ok()) std::abort();
  const size_t n = avcc.empty() ? 0 : 2;
  if (fragment->size() != 84 + 16 * n + 8 + 2 * avcc.size()) std::abort();
  return 0;
}

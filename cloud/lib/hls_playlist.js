// A run as an HLS media playlist of fragmented-MP4 segments:
//
//   #EXTM3U
//   #EXT-X-VERSION:6                  EXT-X-MAP outside an I-frame playlist needs 6
//   #EXT-X-TARGETDURATION:<s>         at least every EXTINF rounded to the nearest second
//   #EXT-X-MEDIA-SEQUENCE:0
//   #EXT-X-PLAYLIST-TYPE:VOD|EVENT    EVENT while the run records: segments only get added
//   #EXT-X-INDEPENDENT-SEGMENTS       each segment starts with a key frame
//   #EXT-X-MAP:URI="<init>"
//   #EXT-X-DISCONTINUITY              before a segment that follows a gap
//   #EXT-X-PROGRAM-DATE-TIME:<ISO>    the segment's timestamp, on every segment
//   #EXTINF:<s.mmm>,
//   <segment URI>
//   #EXT-X-ENDLIST                    only once the run has ended
//
// A gap is marked with a discontinuity rather than with placeholder segments: players
// then join the segments on both sides of it and the program date-times keep the wall
// clock, and players that know no placeholder tag never fetch one.

// Seconds with three decimals, as EXTINF carries them.
const seconds = (ms) => (ms / 1000).toFixed(3);

// Rounded to the nearest whole second, halves up, as the target duration is compared.
export const roundedSeconds = (ms) => Math.floor(ms / 1000 + 0.5);

// timeline: runTimeline()'s result; inProgress: the run still records; initUri and
// segmentUri(ts): the URIs to write (pre-signed GETs).
export function mediaPlaylist({ timeline, inProgress, initUri, segmentUri }) {
  const { segments } = timeline;
  const target = segments.reduce((t, s) => Math.max(t, roundedSeconds(s.durationMs)), 1);
  const lines = [
    '#EXTM3U',
    '#EXT-X-VERSION:6',
    `#EXT-X-TARGETDURATION:${target}`,
    '#EXT-X-MEDIA-SEQUENCE:0',
    `#EXT-X-PLAYLIST-TYPE:${inProgress ? 'EVENT' : 'VOD'}`,
    '#EXT-X-INDEPENDENT-SEGMENTS',
    `#EXT-X-MAP:URI="${initUri}"`,
  ];
  for (const s of segments) {
    if (s.gapBefore) lines.push('#EXT-X-DISCONTINUITY');
    lines.push(`#EXT-X-PROGRAM-DATE-TIME:${new Date(s.ts).toISOString()}`);
    lines.push(`#EXTINF:${seconds(s.durationMs)},`);
    lines.push(segmentUri(s.ts));
  }
  if (!inProgress) lines.push('#EXT-X-ENDLIST');
  return `${lines.join('\n')}\n`;
}

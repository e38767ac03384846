/* Camera build: the platform's own video stream headers stand behind the same
 * include that application code uses with the simulator. */
#ifndef QUILLBOX_VDO_VDO_STREAM_H_
#define QUILLBOX_VDO_VDO_STREAM_H_

#include <vdo-buffer.h>
#include <vdo-frame.h>
#include <vdo-map.h>
#include <vdo-stream.h>
#include <vdo-types.h>

#endif /* QUILLBOX_VDO_VDO_STREAM_H_ */

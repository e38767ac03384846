/* The camera's video stream interface as quillbox uses it: settings tables,
 * streams, buffers and frames. This build links our simulated camera
 * (vdostream_sim); a camera build points "vdo/vdo_stream.h" at the platform's
 * own headers instead, so application code includes only this file.
 *
 * Ownership: maps and streams are GObjects released with g_object_unref.
 * Buffers belong to their stream; the application holds one from
 * vdo_stream_get_buffer until it gives it back with vdo_stream_buffer_unref.
 * A frame lives inside its buffer and is valid only while the buffer is held.
 * Errors come back through GError** holders, which may be NULL. */
#ifndef QUILLBOX_VDO_VDO_STREAM_H_
#define QUILLBOX_VDO_VDO_STREAM_H_

#include <glib-object.h>

G_BEGIN_DECLS

#define VDO_TYPE_MAP (vdo_map_get_type())
G_DECLARE_FINAL_TYPE(VdoMap, vdo_map, VDO, MAP, GObject)

#define VDO_TYPE_STREAM (vdo_stream_get_type())
G_DECLARE_FINAL_TYPE(VdoStream, vdo_stream, VDO, STREAM, GObject)

typedef struct _VdoBuffer VdoBuffer;
typedef struct _VdoFrame VdoFrame;

/* Called when a buffer's memory is released; the simulator accepts only NULL. */
typedef void (*VdoBufferFinalizer)(VdoBuffer* buffer, gpointer user_data);

/* A new, empty settings table. */
VdoMap* vdo_map_new(void);
/* Stores (or replaces) the entry `name` = `value`. */
void vdo_map_set_uint32(VdoMap* map, const gchar* name, guint32 value);

/* A stream with the given settings, not yet started; NULL with `error` set on
 * failure. The stream keeps what it needs: the caller still owns `settings`. */
VdoStream* vdo_stream_new(VdoMap* settings, VdoBufferFinalizer finalizer, GError** error);
/* TRUE once streaming has begun; FALSE with `error` set. */
gboolean vdo_stream_start(VdoStream* stream, GError** error);
/* Blocks until the next encoded frame's buffer is ready and hands it to the
 * caller; NULL with `error` set on failure. */
VdoBuffer* vdo_stream_get_buffer(VdoStream* stream, GError** error);
/* Gives `*buffer` back to the stream and clears the caller's handle. */
gboolean vdo_stream_buffer_unref(VdoStream* stream, VdoBuffer** buffer, GError** error);

/* The frame in `buffer`, or NULL when the buffer carries none. */
VdoFrame* vdo_buffer_get_frame(VdoBuffer* buffer);
/* Capture time in microseconds on the camera's monotonic clock. */
guint64 vdo_frame_get_timestamp(VdoFrame* frame);
/* Number of bytes of encoded data. */
gsize vdo_frame_get_size(VdoFrame* frame);
/* Address of the frame's bytes, readable until vdo_frame_unmap; or NULL. */
gpointer vdo_frame_memmap(VdoFrame* frame);
void vdo_frame_unmap(VdoFrame* frame);

G_END_DECLS

#endif /* QUILLBOX_VDO_VDO_STREAM_H_ */

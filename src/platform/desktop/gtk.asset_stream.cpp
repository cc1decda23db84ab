// The bytes of an asset answer as an input stream over the open file. The
// web view reads it a few KiB at a time with asynchronous reads, which GIO
// runs on a worker thread for a stream that cannot be polled: the main loop
// never waits on the disk, and a clip of any size is never held whole.
//
// Each read makes its own trip to a worker on purpose: the engine sends on
// whatever it reads at once and keeps what the page has not taken yet in
// this process, so a stream that answered faster (reading ahead) only grew
// that backlog (docs/web-engine.md).
#include <gio/gio.h>

#include <utility>

#include "platform/desktop/gtk.internal.h"

namespace {

struct ZlAssetStream {
  GInputStream parent_instance;
  zl::AssetFileRange* range;  // owned; the descriptor closes with it
  std::uint64_t pos;          // bytes of the range handed out
};

struct ZlAssetStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(ZlAssetStream, zl_asset_stream, G_TYPE_INPUT_STREAM)

gssize zl_asset_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                            GError** error) {
  auto* self = reinterpret_cast<ZlAssetStream*>(stream);
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  if (!self->range || count == 0) return 0;
  auto got = self->range->read_at(self->pos, static_cast<char*>(buffer), count);
  if (!got) {
    g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(got.error()), g_strerror(got.error()));
    return -1;
  }
  if (*got == 0 && self->pos < self->range->length) {
    // The file shrank after its length was announced: a short answer must
    // fail, not pass for the whole file.
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the file ended before its announced length");
    return -1;
  }
  self->pos += *got;
  return static_cast<gssize>(*got);
}

gboolean zl_asset_stream_close(GInputStream* stream, GCancellable*, GError**) {
  delete std::exchange(reinterpret_cast<ZlAssetStream*>(stream)->range, nullptr);
  return TRUE;
}

void zl_asset_stream_finalize(GObject* object) {
  delete std::exchange(reinterpret_cast<ZlAssetStream*>(object)->range, nullptr);
  G_OBJECT_CLASS(zl_asset_stream_parent_class)->finalize(object);
}

void zl_asset_stream_class_init(ZlAssetStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = zl_asset_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = zl_asset_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = zl_asset_stream_close;
}

void zl_asset_stream_init(ZlAssetStream* self) {
  self->range = nullptr;
  self->pos = 0;
}

}  // namespace

namespace zl::gtk {

GInputStream* asset_stream_new(AssetFileRange range) {
  auto* stream = static_cast<ZlAssetStream*>(g_object_new(zl_asset_stream_get_type(), nullptr));
  stream->range = new AssetFileRange(std::move(range));
  return G_INPUT_STREAM(stream);
}

}  // namespace zl::gtk

// Owning handles for the GLib and GStreamer objects of the WebRTC glue: each frees or unrefs its
// object when it goes, also when an await or a call in between throws. Only for the webrtc
// folder's own sources (the GStreamer headers are private to it). Any thread; one owner at a time.
#pragma once

#include <memory>

#include <glib-object.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include "core/FreeWith.h"

namespace tvx::gst {

template <auto Release>
using Releaser = FreeWith<Release>;

template <class T>
using ObjectPtr = std::unique_ptr<T, Releaser<g_object_unref>>;  // GObject references
template <class T>
using GstPtr = std::unique_ptr<T, Releaser<gst_object_unref>>;  // GstObject references
using TextPtr = std::unique_ptr<gchar, Releaser<g_free>>;
using ErrorPtr = std::unique_ptr<GError, Releaser<g_error_free>>;
using BytesPtr = std::unique_ptr<GBytes, Releaser<g_bytes_unref>>;
using IteratorPtr = std::unique_ptr<GstIterator, Releaser<gst_iterator_free>>;
using SdpMessagePtr = std::unique_ptr<GstSDPMessage, Releaser<gst_sdp_message_free>>;
using EnumClassPtr = std::unique_ptr<GEnumClass, Releaser<g_type_class_unref>>;

// A GValue that is unset when it goes.
struct Value {
  GValue value = G_VALUE_INIT;
  Value() = default;
  ~Value() {
    if (G_IS_VALUE(&value)) g_value_unset(&value);
  }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
};

}  // namespace tvx::gst

// Private helpers of the record serializers (mask_report_json.cpp,
// ui_payload.cpp): written once against the writer interface that
// JsonWriter (streaming) and JsonTreeWriter (building a tree) share.
#pragma once

#include <cstddef>
#include <optional>

#include "json_writer.h"

namespace mireval::record_writing {

template <class W, class V>
void field(W& w, const char* key, const V& value) {
    w.key(key);
    w.value(value);
}

// `key` with `value` when `present`, else with null.
template <class W, class V>
void field_or_null(W& w, const char* key, bool present, const V& value) {
    w.key(key);
    if (present)
        w.value(value);
    else
        w.null();
}
template <class W, class V>
void field_or_null(W& w, const char* key, const std::optional<V>& value) {
    w.key(key);
    if (value)
        w.value(*value);
    else
        w.null();
}

// Values 0..n-1 of the open array, by `write(writer, i)`; a streaming writer
// writes a long list on two threads.
template <class W, class F>
void write_values(W& w, size_t n, const F& write) {
    for (size_t i = 0; i < n; ++i) write(w, i);
}
template <class F>
void write_values(JsonWriter& w, size_t n, const F& write) {
    write_array_values(w, n, [&](JsonWriter& x, size_t i) { write(x, i); });
}

}  // namespace mireval::record_writing

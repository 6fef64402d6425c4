/*
 * Wraps an nghttp3 QPACK decoder created with zero dynamic table capacity and zero blocked
 * streams, and turns one complete header block into its ordered name/value fields. DecodeFull
 * feeds the block repeatedly with the final flag set, copies out each emitted field, and fails on
 * a library error, on a blocked block, or when a call makes no progress.
 */
#include "quic/http3/qpack_decoder.h"

#include <nghttp3/nghttp3.h>

#include <string>

namespace quic::http3 {

qpackDecoder::qpackDecoder() {
  if (nghttp3_qpack_decoder_new(&dec_, 0, 0, nghttp3_mem_default()) != 0) BUG_ABORT("http3: out of memory");
}

qpackDecoder::~qpackDecoder() { nghttp3_qpack_decoder_del(dec_); }

net::Result<std::vector<HeaderField>> qpackDecoder::DecodeFull(std::span<const uint8_t> block) {
  nghttp3_qpack_stream_context* sctx = nullptr;
  if (nghttp3_qpack_stream_context_new(&sctx, 0, nghttp3_mem_default()) != 0) BUG_ABORT("http3: out of memory");
  struct ctxGuard {
    nghttp3_qpack_stream_context* c;
    ~ctxGuard() { nghttp3_qpack_stream_context_del(c); }
  } guard{sctx};

  std::vector<HeaderField> fields;
  const uint8_t* p = block.data();
  size_t left = block.size();
  for (;;) {
    nghttp3_qpack_nv nv;
    uint8_t flags = 0;
    // The last argument 1 marks the input as the whole block. Each call consumes n bytes and may
    // emit one field.
    const nghttp3_ssize n = nghttp3_qpack_decoder_read_request(dec_, sctx, &nv, &flags, p, left, 1);
    if (n < 0) return net::fail(std::string("qpack: ") + nghttp3_strerror(static_cast<int>(n)));
    p += n;
    left -= static_cast<size_t>(n);
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      const nghttp3_vec name = nghttp3_rcbuf_get_buf(nv.name);
      const nghttp3_vec value = nghttp3_rcbuf_get_buf(nv.value);
      fields.push_back({std::string(reinterpret_cast<const char*>(name.base), name.len),
                        std::string(reinterpret_cast<const char*>(value.base), value.len)});
      // Name and value were copied into strings above, so the decoder's references are released
      // here.
      nghttp3_rcbuf_decref(nv.name);
      nghttp3_rcbuf_decref(nv.value);
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) return fields;
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) return net::fail("qpack: header block refers to a dynamic table");
    // A call that neither emits a field nor consumes a byte would repeat forever, so it ends the
    // loop as a cut-short block.
    if (!(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) && n == 0) return net::fail("qpack: truncated header block");
  }
}

}  // namespace quic::http3

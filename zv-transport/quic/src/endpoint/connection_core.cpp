// A connection driven by bytes and time: the library's callbacks, the settings and
// parameters of a new connection, packets in, timers, the write loop, closing and draining.
// Every function here runs with the endpoint's lock held.

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "endpoint/engine.hpp"
#include "zv/app/log.hpp"
#include "zv/platform/heap.hpp"

namespace zv::transport::quic {
namespace {

void debug_log(void*, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

std::size_t varint_len(std::uint64_t v) {
  return v < 64 ? 1 : v < 16384 ? 2 : v < (1u << 30) ? 4 : 8;
}

// The peer gets credit for a new stream as each of its streams ends. The library never
// closes a stream the peer opened for sending only (it waits for an acknowledgement of
// data this side never sends), so those are credited once their end was read or reset.
void credit_peer_stream(ngtcp2_conn* conn, StreamState& s) {
  if (s.local || s.credited || !conn) return;
  s.credited = true;
  if (s.kind == StreamKind::Bidi)
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  else
    ngtcp2_conn_extend_max_streams_uni(conn, 1);
}

}  // namespace

ngtcp2_tstamp to_ts(Clock::time_point t) {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
Clock::time_point from_ts(ngtcp2_tstamp t) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(t)));
}
ngtcp2_tstamp now_ts() {
  return to_ts(Clock::now());
}
void random_bytes(std::uint8_t* p, std::size_t n) {
  gnutls_rnd(GNUTLS_RND_NONCE, p, n);
}
socklen_t addr_len(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

void credit_stream(ConnState& c, StreamState& s) {
  credit_peer_stream(c.conn, s);
}

bool has_pending_data(ConnState& c) {
  {
    std::lock_guard lk(c.dg_mu);
    if (!c.dg_out.empty()) return true;
  }
  for (const auto& [id, s] : c.streams)
    if (s.can_send() && s.has_data()) return true;
  return false;
}

// ---- events ----

void EndpointImpl::signal(ConnState& c) {
  if (io_done_) {  // no turn follows: waiters look again now, events have nobody to go to
    c.pending.clear();
    c.changed.notify_waiters();
    return;
  }
  if (c.signalled) return;
  c.signalled = true;
  signalled_.push_back(c.shared_from_this());
  // The turn in progress delivers it; anything else (another thread, or a callback on the
  // I/O thread between turns) needs the next turn now, not at the next timer.
  if (!in_turn_ || !on_io_thread()) wake();
}

void EndpointImpl::post_event(ConnState& c, PendingEvent::Kind kind, std::int64_t stream) {
  // Nothing follows the end, and the end comes once per registration.
  if (c.close && kind != PendingEvent::Kind::Closed) return;
  if (stream >= 0) {
    auto it = c.streams.find(stream);
    if (it != c.streams.end()) {
      bool& queued = kind == PendingEvent::Kind::Readable ? it->second.readable_event
                                                          : it->second.writable_event;
      if (queued) return;
      queued = true;
    }
  } else {
    for (const auto& e : c.pending)
      if (e.kind == kind) return;  // one hint of its kind per turn is enough
  }
  c.pending.push_back(PendingEvent{kind, stream, {}});
  signal(c);
}

void EndpointImpl::post_datagram(ConnState& c, Bytes datagram) {
  if (c.close) return;
  c.pending.push_back(PendingEvent{PendingEvent::Kind::Datagram, -1, std::move(datagram)});
  signal(c);
}

// ---- the library's callbacks ----

void EndpointImpl::setup_callbacks() {
  std::memset(&cb_, 0, sizeof(cb_));
  cb_.client_initial = ngtcp2_crypto_client_initial_cb;
  cb_.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb_.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb_.encrypt = ngtcp2_crypto_encrypt_cb;
  cb_.decrypt = ngtcp2_crypto_decrypt_cb;
  cb_.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb_.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb_.update_key = ngtcp2_crypto_update_key_cb;
  cb_.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb_.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb_.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb_.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb_.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    random_bytes(dest, len);
  };
  cb_.handshake_completed = [](ngtcp2_conn*, void* u) {
    auto& c = cs(u);
    c.ep->on_handshake_completed(c);
    return 0;
  };
  cb_.handshake_confirmed = [](ngtcp2_conn*, void* u) {
    auto& c = cs(u);
    if (c.server) return 0;
    c.confirmed.store(true, std::memory_order_release);
    c.ep->post_event(c, PendingEvent::Kind::Confirmed);
    return 0;
  };
  cb_.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                 std::size_t len, void* u) {
    auto& c = cs(u);
    return c.ep->dispatcher_.issue(c, cid, token, len);
  };
  cb_.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* u) {
    auto& c = cs(u);
    c.ep->dispatcher_.remove(c, cid_key(*cid));
    return 0;
  };
  cb_.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                            const std::uint8_t* data, std::size_t len, void* u, void*) {
    auto& c = cs(u);
    auto& s = c.ep->stream_for(c, id);
    if (len && !s.read_stopped) s.rx.emplace_back(data, data + len);
    if (len && s.read_stopped) {
      ngtcp2_conn_extend_max_stream_offset(c.conn, id, len);
      ngtcp2_conn_extend_max_offset(c.conn, len);
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.rx_fin = true;
    if (!s.read_stopped) c.ep->post_event(c, PendingEvent::Kind::Readable, id);
    return 0;
  };
  cb_.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                    std::uint64_t len, void* u, void*) {
    auto& c = cs(u);
    auto it = c.streams.find(id);
    if (it == c.streams.end()) return 0;
    auto& s = it->second;
    s.acked = std::max(s.acked, offset + len);
    while (!s.chunks.empty() && s.send_base + s.chunks.front().size() <= s.acked) {
      s.send_base += s.chunks.front().size();
      s.chunks.pop_front();
    }
    c.ep->post_event(c, PendingEvent::Kind::Writable, id);
    return 0;
  };
  cb_.stream_open = [](ngtcp2_conn*, std::int64_t id, void* u) {
    auto& c = cs(u);
    c.ep->stream_for(c, id);
    return 0;
  };
  cb_.stream_close = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                        void* u, void*) {
    auto& c = cs(u);
    auto it = c.streams.find(id);
    if (it != c.streams.end()) {
      auto& s = it->second;
      credit_peer_stream(c.conn, s);
      s.closed = true;
      s.write_closed = true;
      if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !s.stop_code) s.stop_code = code;
      if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !s.rx_fin && !s.rx_reset) {
        s.rx_reset = true;
        s.reset_code = code;
      }
      c.ep->post_event(c, PendingEvent::Kind::Writable, id);
      if (s.can_receive()) c.ep->post_event(c, PendingEvent::Kind::Readable, id);
    }
    return 0;
  };
  cb_.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* u,
                        void*) {
    auto& c = cs(u);
    auto& s = c.ep->stream_for(c, id);
    s.rx_reset = true;
    s.reset_code = code;
    if (s.kind == StreamKind::Uni) credit_peer_stream(c.conn, s);
    c.ep->post_event(c, PendingEvent::Kind::Readable, id);
    return 0;
  };
  cb_.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* u, void*) {
    auto& c = cs(u);
    auto it = c.streams.find(id);
    if (it != c.streams.end()) it->second.blocked = false;
    return 0;
  };
  cb_.extend_max_local_streams_bidi = [](ngtcp2_conn*, std::uint64_t, void* u) {
    auto& c = cs(u);
    c.ep->post_event(c, PendingEvent::Kind::StreamCredit);
    return 0;
  };
  cb_.extend_max_local_streams_uni = cb_.extend_max_local_streams_bidi;
  cb_.recv_stateless_reset = [](ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* u) {
    cs(u).got_stateless_reset = true;
    return 0;
  };
  cb_.recv_datagram = [](ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                         void* u) {
    auto& c = cs(u);
    if (c.dg_handler) {
      c.ep->post_datagram(c, Bytes(data, data + len));
      return 0;
    }
    c.dg_in.emplace_back(data, data + len);
    c.dg_in_bytes += len;
    while (c.dg_in_bytes > c.dg_in_cap && !c.dg_in.empty()) {
      c.dg_in_bytes -= c.dg_in.front().size();
      c.dg_in.pop_front();
    }
    c.ep->signal(c);
    return 0;
  };
}

// ---- a new connection ----

void EndpointImpl::fill_settings(ngtcp2_settings& st, ngtcp2_tstamp ts) const {
  const auto& t = opts_.settings;
  ngtcp2_settings_default(&st);
  st.initial_ts = ts;
  st.initial_rtt = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.initial_rtt).count());
  st.cc_algo = NGTCP2_CC_ALGO_BBR;
  if (t.mtu_discovery.enabled) {
    st.max_tx_udp_payload_size = std::min<std::size_t>(t.mtu_discovery.upper_bound, kMaxPacket);
  } else {
    // A fixed MTU: packets use the initial MTU from the first one on and never grow.
    st.max_tx_udp_payload_size =
        std::clamp<std::size_t>(t.initial_mtu, NGTCP2_MAX_UDP_PAYLOAD_SIZE, kMaxPacket);
    st.no_tx_udp_payload_size_shaping = 1;
    st.no_pmtud = 1;
  }
  st.max_window = t.receive_window;
  st.max_stream_window = t.stream_receive_window;
  st.handshake_timeout =
      static_cast<ngtcp2_duration>(std::chrono::nanoseconds(opts_.handshake_timeout).count());
  if (std::getenv("ZV_QUIC_DEBUG")) st.log_printf = debug_log;
}

// The library's qlog records are the congestion controller's feed; they are written only
// for connections whose controller watches packets, or when a tool asked for them.
void EndpointImpl::enable_qlog(const ConnState& c, ngtcp2_settings& st) const {
  const bool feed = c.cc && c.cc->wants_records();
  if (!feed && !opts_.qlog) return;
  st.qlog.write = [](void* u, std::uint32_t, const void* data, std::size_t len) {
    auto& c = cs(u);
    const std::string_view record(static_cast<const char*>(data), len);
    if (c.cc && c.cc->wants_records()) c.cc->on_record(record);
    if (const auto& tap = c.ep->opts_.qlog) tap(record);
  };
}

void EndpointImpl::feed_congestion(ConnState& c, ngtcp2_tstamp ts) {
  if (!c.cc || !c.conn) return;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(c.conn, &st);
  LibraryStats lib;
  lib.latest_rtt = std::chrono::nanoseconds(st.latest_rtt);
  lib.min_rtt = std::chrono::nanoseconds(st.min_rtt);
  lib.smoothed_rtt = std::chrono::nanoseconds(st.smoothed_rtt);
  lib.initial_rtt = std::chrono::nanoseconds(st.initial_rtt);
  lib.pto = std::chrono::nanoseconds(ngtcp2_conn_get_pto(c.conn));
  lib.has_rtt_sample = st.first_rtt_sample_ts != UINT64_MAX;
  lib.cwnd = st.cwnd;
  lib.ssthresh = st.ssthresh;
  lib.bytes_in_flight = st.bytes_in_flight;
  lib.pacing_bytes_per_ns = st.pacing_rate;
  lib.max_udp_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn);
  lib.app_limited = c.app_limited;
  c.cc->drain(from_ts(ts), lib);
}

void EndpointImpl::publish_path(ConnState& c) {
  if (!c.conn || c.phase == Phase::Closed) return;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(c.conn, &st);
  constexpr auto r = std::memory_order_relaxed;
  auto& p = c.path;
  p.latest_rtt_ns.store(static_cast<std::int64_t>(st.latest_rtt), r);
  p.min_rtt_ns.store(static_cast<std::int64_t>(st.min_rtt), r);
  p.smoothed_rtt_ns.store(static_cast<std::int64_t>(st.smoothed_rtt), r);
  p.rttvar_ns.store(static_cast<std::int64_t>(st.rttvar), r);
  p.cwnd.store(st.cwnd, r);
  p.bytes_in_flight.store(st.bytes_in_flight, r);
  p.delivery_rate_bps.store(st.delivery_rate_sec * 8, r);
  p.max_udp_payload.store(ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn), r);
}

void EndpointImpl::fill_params(ngtcp2_transport_params& p) const {
  const auto& t = opts_.settings;
  ngtcp2_transport_params_default(&p);
  p.initial_max_streams_bidi = t.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = t.max_concurrent_uni_streams;
  p.initial_max_stream_data_bidi_local = t.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  p.initial_max_stream_data_uni = t.stream_receive_window;
  p.initial_max_data = t.receive_window;
  p.max_idle_timeout =
      static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.max_idle_timeout).count());
  p.max_udp_payload_size = t.max_udp_payload;
  // No datagram receive buffer means no datagram support.
  p.max_datagram_frame_size = std::min<std::uint64_t>(t.datagram_receive_buffer, kMaxDatagramFrame);
  p.max_ack_delay =
      static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.ack_frequency.max_ack_delay).count());
  p.active_connection_id_limit = 4;
}

std::shared_ptr<ConnState> EndpointImpl::make_state(bool server, const sockaddr_storage& remote,
                                                    std::shared_ptr<const TlsEndpointConfig> tls) {
  auto c = std::make_shared<ConnState>();
  c->ep = shared_from_this();
  c->server = server;
  c->local = local_;
  c->remote = remote;
  c->tls_cfg = std::move(tls);
  c->ref.conn_ref.get_conn = [](ngtcp2_crypto_conn_ref* r) {
    return static_cast<ConnState*>(r->user_data)->conn;
  };
  c->ref.conn_ref.user_data = c.get();
  c->ref.config = c->tls_cfg.get();
  c->dg_send_buffer = opts_.settings.datagram_send_buffer;
  c->dg_in_cap = opts_.settings.datagram_receive_buffer;
  c->max_stream_buffer = opts_.max_stream_buffer;
  if (const auto& factory = opts_.settings.congestion_controller)
    c->cc = std::make_unique<CongestionFeed>(
        factory->build(Clock::now(), opts_.settings.initial_mtu), opts_.settings.initial_mtu);
  return c;
}

ngtcp2_path EndpointImpl::path_of(ConnState& c) {
  ngtcp2_path p{};
  p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c.local);
  p.local.addrlen = addr_len(c.local);
  p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c.remote);
  p.remote.addrlen = addr_len(c.remote);
  return p;
}

Result<std::shared_ptr<ConnState>> EndpointImpl::attach_tls(std::shared_ptr<ConnState> c,
                                                            std::string_view server_name) {
  int rv =
      tls_detail::new_session(*c->tls_cfg, &c->ref, server_name, &c->tls, opts_.keep_fixed_bit);
  if (rv != 0)
    return std::unexpected(
        Error{ErrorKind::Tls, static_cast<std::uint64_t>(-rv), gnutls_strerror(rv)});
  ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
  const auto keep_alive = opts_.settings.keep_alive_interval;
  ngtcp2_conn_set_keep_alive_timeout(
      c->conn, keep_alive.count() > 0
                   ? static_cast<ngtcp2_duration>(std::chrono::nanoseconds(keep_alive).count())
                   : 0);
  return c;
}

Result<std::shared_ptr<ConnState>> EndpointImpl::new_client_conn(
    const sockaddr_storage& remote, std::shared_ptr<const TlsEndpointConfig> tls,
    std::string_view server_name) {
  auto c = make_state(false, remote, std::move(tls));
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  random_bytes(dcid.data, kCidLen);
  dispatcher_.fresh(scid, kCidLen);
  ngtcp2_settings st;
  const auto ts = now_ts();
  fill_settings(st, ts);
  enable_qlog(*c, st);
  ngtcp2_transport_params params;
  fill_params(params);
  auto path = path_of(*c);
  int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb_, &st,
                                  &params, nullptr, c.get());
  if (rv != 0)
    return std::unexpected(
        Error{ErrorKind::Internal, static_cast<std::uint64_t>(-rv), ngtcp2_strerror(rv)});
  auto attached = attach_tls(c, server_name);
  if (!attached) return attached;
  dispatcher_.add(*c, cid_key(scid));
  conns_.emplace(c.get(), c);
  return c;
}

void EndpointImpl::accept_new(const std::uint8_t* data, std::size_t len,
                              const sockaddr_storage& from, ngtcp2_tstamp ts) {
  if (!opts_.tls_server) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) {
    counters_->packets_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::size_t handshaking = 0;
  for (auto& [p, c] : conns_) handshaking += c->phase == Phase::Handshaking;
  if (handshaking >= opts_.max_pending_handshakes) {
    counters_->packets_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto c = make_state(true, from, opts_.tls_server);
  ngtcp2_cid scid;
  dispatcher_.fresh(scid, kCidLen);
  ngtcp2_settings st;
  fill_settings(st, ts);
  enable_qlog(*c, st);
  ngtcp2_transport_params params;
  fill_params(params);
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret_.data(),
                                               secret_.size(), &scid);
  auto path = path_of(*c);
  int rv = ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb_, &st, &params,
                                  nullptr, c.get());
  if (rv != 0) {
    counters_->handshakes_failed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!attach_tls(c, {})) {
    counters_->handshakes_failed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  dispatcher_.add(*c, cid_key(scid));
  dispatcher_.add(*c, cid_key(hd.dcid));
  conns_.emplace(c.get(), c);
  conn_read(*c, data, len, from, ts);
}

StreamState& EndpointImpl::stream_for(ConnState& c, std::int64_t id) {
  auto [it, fresh] = c.streams.try_emplace(id);
  if (fresh) {
    auto& s = it->second;
    s.id = id;
    s.kind = ngtcp2_is_bidi_stream(id) ? StreamKind::Bidi : StreamKind::Uni;
    s.local = ngtcp2_conn_is_local_stream(c.conn, id);
    if (!s.local) {
      c.incoming.emplace_back(id, s.kind);
      post_event(c, PendingEvent::Kind::StreamOpened);
    }
  }
  return it->second;
}

void EndpointImpl::update_datagram_limit(ConnState& c) {
  const auto* rp = ngtcp2_conn_get_remote_transport_params(c.conn);
  if (!rp || rp->max_datagram_frame_size == 0) {
    c.max_dgram.store(0);
    return;
  }
  // The library never sends a packet larger than the peer's max_udp_payload_size.
  std::size_t path_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn);
  if (rp->max_udp_payload_size)
    path_payload = std::min<std::size_t>(path_payload, rp->max_udp_payload_size);
  const std::size_t by_path =
      path_payload > kDatagramOverhead ? path_payload - kDatagramOverhead : 0;
  const std::uint64_t f = rp->max_datagram_frame_size;
  std::uint64_t by_frame = f > 1 ? f - 1 : 0;
  by_frame = by_frame > varint_len(by_frame) ? by_frame - varint_len(by_frame) : 0;
  c.max_dgram.store(static_cast<std::size_t>(std::min<std::uint64_t>(by_path, by_frame)));
}

void EndpointImpl::on_handshake_completed(ConnState& c) {
  if (c.phase != Phase::Handshaking) return;
  c.phase = Phase::Open;
  update_datagram_limit(c);
  publish_path(c);  // the connecting and accepting threads go on before the turn ends
  if (c.server) {
    std::unique_lock lk(accept_mu_);
    // Any viewer key passes TLS, so completed connections nobody accepts are bounded too.
    const auto waiting = static_cast<std::size_t>(std::count_if(
        accept_q_.begin(), accept_q_.end(), [](const Incoming& i) { return i.conn != nullptr; }));
    if (waiting >= opts_.max_pending_handshakes) {
      c.refuse = true;  // closed once the library call that completed it returns
    } else {
      accept_q_.push_back(Incoming{c.shared_from_this(), std::nullopt});
      lk.unlock();
      accept_ready_.notify_waiters();
    }
  } else {
    c.established.store(true, std::memory_order_release);
    c.changed.notify_waiters();
  }
  post_event(c, PendingEvent::Kind::Established);
}

// ---- packets in ----

CloseInfo EndpointImpl::peer_close_info(ConnState& c) {
  if (c.got_stateless_reset) return CloseInfo{ErrorKind::StatelessReset, 0, {}};
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(c.conn, &ccerr);
  std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
    return CloseInfo{ErrorKind::ApplicationClosed, ccerr.error_code, reason};
  return CloseInfo{c.phase == Phase::Handshaking ? ErrorKind::Handshake : ErrorKind::PeerClosed,
                   ccerr.error_code, reason};
}

void EndpointImpl::conn_read(ConnState& c, const std::uint8_t* data, std::size_t len,
                             const sockaddr_storage& from, ngtcp2_tstamp ts) {
  if (c.phase == Phase::Draining || c.phase == Phase::Closed) return;
  if (c.phase == Phase::Closing) {
    if (!c.close_packet.empty()) batcher_.send_single(from, c.close_packet);
    return;
  }
  ngtcp2_path path{};
  sockaddr_storage local = c.local;
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
  path.local.addrlen = addr_len(local);
  sockaddr_storage remote = from;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
  path.remote.addrlen = addr_len(remote);
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(c.conn, &path, &pi, data, len, ts);
  // Read, or refused for what it said (a TLS alert, a protocol violation): the packet was
  // the peer's. Dropped or discarded unread, it may not have been.
  if (rv != NGTCP2_ERR_DROP_CONN && rv != NGTCP2_ERR_DISCARD_PKT) c.read_any = true;
  if (rv != 0) {
    switch (rv) {
      case NGTCP2_ERR_DRAINING:
        enter_draining(c, peer_close_info(c));
        return;
      case NGTCP2_ERR_DROP_CONN:
        finish_conn(c, CloseInfo{ErrorKind::Internal, 0, ngtcp2_strerror(rv)});
        return;
      case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
        finish_conn(c, CloseInfo{ErrorKind::Handshake, 0, "сервер не поддерживает версию QUIC"});
        return;
      case NGTCP2_ERR_DISCARD_PKT:
        return;
      default:
        fail_conn(c, rv);
        return;
    }
  }
  if (c.refuse) {
    c.refuse = false;
    close_conn(c, false, NGTCP2_CONNECTION_REFUSED, "очередь приёма соединений полна",
               ErrorKind::LocallyClosed);
    return;
  }
  if (std::memcmp(&c.remote, &from, sizeof(from)) != 0) {
    const ngtcp2_path* cur = ngtcp2_conn_get_path(c.conn);
    if (cur && cur->remote.addrlen <= sizeof(c.remote))
      std::memcpy(&c.remote, cur->remote.addr, cur->remote.addrlen);
  }
  feed_congestion(c, ts);
}

// ---- the write loop ----

// One stream frame into `dest`; false when the connection died.
bool EndpointImpl::write_stream(ConnState& c, StreamState& s, std::uint8_t* dest,
                                ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi, ngtcp2_ssize& nwrite,
                                ngtcp2_tstamp ts) {
  ngtcp2_vec vecs[StreamScheduler::kMaxVecs];
  bool all = false;
  const std::size_t nv = StreamScheduler::unsent(s, vecs, all);
  std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
  if (s.fin_requested && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  ngtcp2_ssize ndatalen = -1;
  nwrite = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, dest, kMaxPacket, &ndatalen, flags,
                                     s.id, vecs, nv, ts);
  if (ndatalen >= 0) {
    s.sent += static_cast<std::uint64_t>(ndatalen);
    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s.sent == s.written) s.fin_sent = true;
  }
  if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
    s.blocked = true;
    nwrite = NGTCP2_ERR_WRITE_MORE;
  } else if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
    s.write_closed = true;
    post_event(c, PendingEvent::Kind::Writable, s.id);
    nwrite = NGTCP2_ERR_WRITE_MORE;
  } else if (nwrite < 0 && nwrite != NGTCP2_ERR_WRITE_MORE) {
    return fail_conn(c, static_cast<int>(nwrite));
  }
  return true;
}

namespace {
// Whether the connection's controller has lifted the library's window (a report only: the
// library's window still limits, its pacing is ours to apply or leave).
bool window_lifted(const ConnState& c) {
  return c.cc && c.cc->controller().current_window() == UINT64_MAX;
}
}  // namespace

// A datagram whose sender asked to hear of it was written into a packet, or dropped: the
// sender reads when, so that its rate controller counts the send from the moment the datagram
// went. This version of the library keeps its own congestion window under the session's
// pacer, and that window holds queued datagrams back now and then, at times for many
// milliseconds; counted from the queueing, the wait would look like a queue on the path.
void EndpointImpl::note_departure(ConnState& c, std::uint64_t id, std::size_t size, bool sent) {
  const DatagramDeparture d{id, Clock::now(), size, sent};
  std::lock_guard lk(c.dg_mu);
  if (c.dg_departed.size() >= ConnState::kMaxDepartures) c.dg_departed.pop_front();
  c.dg_departed.push_back(d);
}

bool EndpointImpl::flush(ConnState& c, ngtcp2_tstamp ts) {
  if (c.phase != Phase::Handshaking && c.phase != Phase::Open) return true;
  if (batcher_.blocked()) return true;  // the socket layer is not writable yet
  std::size_t packets = 0;
  for (int guard = 0; guard < 4096; ++guard) {
    std::uint8_t* dest = batcher_.next();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize nwrite = 0;

    // Datagrams go before stream data.
    std::pair<Bytes, std::uint64_t> dg;
    bool have_dg = false;
    if (c.phase == Phase::Open && c.max_dgram.load() > 0) {
      std::lock_guard lk(c.dg_mu);
      if (!c.dg_out.empty()) {
        dg = std::move(c.dg_out.front());
        c.dg_out.pop_front();
        have_dg = true;
      }
    }
    if (have_dg) {
      int accepted = 0;
      ngtcp2_vec v{dg.first.data(), dg.first.size()};
      nwrite = ngtcp2_conn_writev_datagram(c.conn, &ps.path, &pi, dest, kMaxPacket, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, dg.second, &v, 1, ts);
      if (accepted || (nwrite < 0 && nwrite != NGTCP2_ERR_WRITE_MORE &&
                       !ngtcp2_err_is_fatal(static_cast<int>(nwrite)))) {
        c.dg_out_bytes.fetch_sub(dg.first.size());
        if (!accepted) counters_->packets_dropped.fetch_add(1, std::memory_order_relaxed);
        if (dg.second != 0) note_departure(c, dg.second, dg.first.size(), accepted != 0);
      } else {
        std::lock_guard lk(c.dg_mu);
        c.dg_out.push_front(std::move(dg));
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite < 0) {
        if (ngtcp2_err_is_fatal(static_cast<int>(nwrite)))
          return fail_conn(c, static_cast<int>(nwrite));
        continue;  // refused datagram (too large for the peer): dropped and counted
      }
      if (nwrite == 0) break;
    } else if (StreamState* s =
                   c.phase == Phase::Open
                       ? c.scheduler.pick(c.streams, ngtcp2_conn_get_max_data_left(c.conn) == 0)
                       : nullptr) {
      if (!write_stream(c, *s, dest, ps, pi, nwrite, ts)) return false;
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == 0) break;
    } else {
      nwrite = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, dest, kMaxPacket, nullptr,
                                         NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
      if (nwrite < 0) return fail_conn(c, static_cast<int>(nwrite));
      if (nwrite == 0) break;
    }
    sockaddr_storage to{};
    std::memcpy(&to, ps.path.remote.addr, ps.path.remote.addrlen);
    batcher_.add(to, static_cast<std::size_t>(nwrite));
    ++packets;
    if (batcher_.blocked()) break;  // the rest waits until the socket layer is writable
  }
  // The library paces only while the connection's own controller leaves its window in force.
  // Once the controller lifts it (a session connection after its first second), the session's
  // pacer sets the rate: the library's pacing at its own bandwidth guess, which an
  // application-limited stream keeps low, would hold back what the pacer released, and the
  // session's rate controller would take that hold for queueing on the path.
  if (packets && !window_lifted(c)) ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
  if (c.cc && c.cc->wants_records()) {
    c.app_limited = !has_pending_data(c);
    feed_congestion(c, ts);
  }
  if (c.phase == Phase::Open) update_datagram_limit(c);
  return true;
}

void EndpointImpl::flush_now(ConnState& c) {
  flush(c, now_ts());
  batcher_.flush();
}

// ---- closing ----

void EndpointImpl::close_conn(ConnState& c, bool application, std::uint64_t code,
                              std::string_view reason, ErrorKind kind) {
  if (c.phase == Phase::Closing || c.phase == Phase::Draining || c.phase == Phase::Closed) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (application)
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  else
    ngtcp2_connection_close_error_set_transport_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  write_close(c, ccerr, CloseInfo{kind, code, std::string(reason)});
}

// A fatal library error: close with a code derived from it, never crash.
bool EndpointImpl::fail_conn(ConnState& c, int liberr) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ErrorKind kind = c.phase == Phase::Handshaking ? ErrorKind::Handshake : ErrorKind::Internal;
  std::string reason = ngtcp2_strerror(liberr);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(c.conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    kind = ErrorKind::Handshake;
    if (!c.ref.verify_failure.empty()) reason = c.ref.verify_failure;
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  write_close(c, ccerr, CloseInfo{kind, ccerr.error_code, reason});
  return false;
}

// A server connection that ends before its handshake completed: the acceptor hears of it
// when the endpoint reports failed attempts (the oldest report goes first when too many
// wait). Shutting down reports nothing.
//
// A connection whose first datagram the library could not read (an Initial that does not
// decrypt: forged, corrupted or not meant for us) was never an attempt: reporting it would
// let a flood of such datagrams queue thousands of failures ahead of a real viewer. It is
// counted as a dropped packet.
void EndpointImpl::report_failed_attempt(const ConnState& c, const CloseInfo& info) {
  if (!c.server || c.phase != Phase::Handshaking || shutting_down_) return;
  if (!c.read_any) {
    counters_->packets_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!opts_.report_failed_handshakes) return;
  {
    std::lock_guard lk(accept_mu_);
    std::size_t failures = 0;
    for (const auto& i : accept_q_) failures += i.failure.has_value();
    if (failures >= opts_.max_pending_handshakes) {
      auto oldest = std::find_if(accept_q_.begin(), accept_q_.end(),
                                 [](const Incoming& i) { return i.failure.has_value(); });
      accept_q_.erase(oldest);
    }
    accept_q_.push_back(Incoming{nullptr, Error{info.kind, info.code, info.reason}});
  }
  accept_ready_.notify_waiters();
}

// The connection has ended for its users: `close_info` answers and `closed` is posted.
void EndpointImpl::set_closed(ConnState& c, CloseInfo info) {
  if (c.close) return;
  c.close = std::move(info);
  c.ended.store(true, std::memory_order_release);
  post_event(c, PendingEvent::Kind::Closed);
}

void EndpointImpl::write_close(ConnState& c, const ngtcp2_connection_close_error& ccerr,
                               CloseInfo info) {
  report_failed_attempt(c, info);
  if (c.phase == Phase::Handshaking && c.server) {
    counters_->handshakes_failed.fetch_add(1, std::memory_order_relaxed);
    ZV_WARN(kLog, "рукопожатие с клиентом не удалось",
            app::log::text("peer", address_text(c.remote)), app::log::field("code", info.code),
            app::log::text("reason", info.reason));
  }
  set_closed(c, std::move(info));
  Bytes pkt(kMaxPacket);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, pkt.data(), pkt.size(),
                                                    &ccerr, now_ts());
  if (n > 0) {
    pkt.resize(static_cast<std::size_t>(n));
    batcher_.send_single(c.remote, pkt);
    c.close_packet = std::move(pkt);
  }
  c.phase = Phase::Closing;
  c.phase_deadline = Clock::now() + std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(c.conn));
}

void EndpointImpl::enter_draining(ConnState& c, CloseInfo info) {
  report_failed_attempt(c, c.close.value_or(info));
  set_closed(c, std::move(info));
  c.phase = Phase::Draining;
  c.phase_deadline = Clock::now() + std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(c.conn));
}

void EndpointImpl::finish_conn(ConnState& c, CloseInfo info) {
  report_failed_attempt(c, c.close.value_or(info));
  set_closed(c, std::move(info));
  c.phase = Phase::Closed;
  c.alarm.reset();
  dispatcher_.remove_all(c);
  signal(c);
}

// ---- time ----

void EndpointImpl::handle_timers(ngtcp2_tstamp ts) {
  const auto now = from_ts(ts);
  for (auto& c : all_conns()) {
    const bool soon = c->alarm_soon.exchange(false, std::memory_order_acq_rel);
    const bool due = c->alarm && now >= *c->alarm;
    if (due) c->alarm.reset();
    if (soon || due) post_event(*c, PendingEvent::Kind::Alarm);
    if (c->phase == Phase::Closing || c->phase == Phase::Draining) {
      if (now >= c->phase_deadline) finish_conn(*c, c->close.value_or(CloseInfo{}));
      continue;
    }
    if (c->phase == Phase::Closed) continue;
    if (ngtcp2_conn_get_expiry(c->conn) <= ts) {
      const int rv = ngtcp2_conn_handle_expiry(c->conn, ts);
      if (rv == 0) feed_congestion(*c, ts);
      if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        finish_conn(*c, CloseInfo{ErrorKind::IdleTimeout, 0, "истёк таймаут простоя"});
      } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        if (c->server) {
          counters_->handshakes_failed.fetch_add(1, std::memory_order_relaxed);
          ZV_INFO(kLog, "рукопожатие не завершилось вовремя",
                  app::log::text("peer", address_text(c->remote)));
        }
        finish_conn(
            *c, CloseInfo{ErrorKind::HandshakeTimeout, 0, "рукопожатие не завершилось вовремя"});
      } else if (rv != 0) {
        fail_conn(*c, rv);
      }
    }
  }
}

ngtcp2_tstamp EndpointImpl::next_deadline() {
  ngtcp2_tstamp next = UINT64_MAX;
  for (auto& [p, c] : conns_) {
    if (c->alarm) next = std::min(next, to_ts(*c->alarm));
    if (c->phase == Phase::Closing || c->phase == Phase::Draining)
      next = std::min(next, to_ts(c->phase_deadline));
    else if (c->phase != Phase::Closed)
      next = std::min(next, ngtcp2_conn_get_expiry(c->conn));
  }
  return next;
}

// Connection states that nobody holds any more are freed here. After a burst of them (a
// flood of half-open handshakes timing out, a crowd of viewers leaving) the heap gives the
// pages they held back to the system, once no handshake is left running, so the host's
// memory returns to what it was before; at most every few seconds.
void EndpointImpl::reap() {
  const bool any = !conns_.empty();
  freed_since_trim_ +=
      std::erase_if(conns_, [](const auto& entry) { return entry.second->phase == Phase::Closed; });
  if (any && conns_.empty()) idle_.notify_waiters();
  constexpr std::size_t kBurst = 32;
  constexpr auto kTrimSpacing = std::chrono::seconds(5);
  if (freed_since_trim_ < kBurst) return;
  for (auto& [p, c] : conns_)
    if (c->phase == Phase::Handshaking) return;
  const auto now = Clock::now();
  if (now - last_trim_ < kTrimSpacing) return;
  last_trim_ = now;
  freed_since_trim_ = 0;
  platform::return_free_memory();
}

}  // namespace zv::transport::quic

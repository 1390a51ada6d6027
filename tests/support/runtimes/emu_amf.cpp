// An emulated AMF runtime (libamfrt64.so.1) over the interface declarations the back end uses
// (zv/codec_sys/amf_interfaces.hpp). It answers AMFQueryVersion and AMFInit, exports
// zv_frame_device_runtime (the mark the loader asks for), and its encoder components encode
// NV12 surfaces with libx264 (H.264) or libx265 (HEVC) in frame or slice output mode.
//
//   ZV_AMF_EMU_SCRIPT  lines "key value…", read again on every call:
//     version <full>                 AMFQueryVersion's answer (default 1.4.33)
//     submit_status <component> <picture|*> <result>   SubmitInput of that component (its
//                                    number from the log's "component #n") answers that
//     status <call> * <result>       every call of CreateContext, InitDX11, CreateComponent,
//                                    Init, component.Terminate, context.Terminate,
//                                    CreateSurfaceFromDX11Native, SubmitInput, QueryOutput
//     null <CreateContext|CreateComponent|CreateSurfaceFromDX11Native> 1   success, null out
//     refuse <name> <value|*> <result>   SetProperty of that name (and value) is refused
//     input_full <picture>           that submission answers AMF_INPUT_FULL once; the earlier
//                                    picture's output is then queued again as leftover output
//     repeat <picture|*> <n>         the first n queries of the picture answer AMF_REPEAT
//     slices <picture|*> <n>         slice mode: at most n slices of the picture come out
//     no_output <picture|*>          the picture's queries all answer AMF_REPEAT
//     null_data 1, empty_data 1      an output with a null native pointer or size 0 first
//     poc_lsb <bits>                 HEVC: log2_max_pic_order_cnt_lsb of the stream
//     extradata_type <n>             the variant type of ExtraData / HevcExtraData
//     extradata_qi <result>          its QueryInterface for AMFBuffer answers that
//     extradata_null_buffer 1        … succeeds with a null buffer
//     extradata_empty 1              … holds no bytes
//     marked_ltr_type <n>, marked_ltr_value <v>   HevcMarkedLTRIndex of the outputs
//   ZV_AMF_EMU_LOG     every call appended as one line.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emu_codec.hpp"
#include "emu_common.hpp"
#include "zv/codec_sys/amf_interfaces.hpp"

namespace {

using namespace zv::amf;

constexpr const char* kScript = "ZV_AMF_EMU_SCRIPT";
constexpr const char* kLog = "ZV_AMF_EMU_LOG";

zv_emu::Script script() {
  return zv_emu::Script::read(kScript);
}
void log(const std::string& line) {
  zv_emu::log_call(line, kLog);
}

// Converts UTF-16 property and component names for logging and map keys. A null pointer gives an
// empty string, and a unit of 128 or above becomes '?'.
std::string narrow(const char16_t* w) {
  std::string s;
  for (; w != nullptr && *w != 0; ++w) s.push_back(*w < 128 ? static_cast<char>(*w) : '?');
  return s;
}

// The log and the value field of a "refuse" script line both use this text, so a script must spell
// values the same way: a rate as "60/1", a size as "1920x1080", a flag as "true".
std::string value_text(const AMFVariantStruct& v) {
  switch (v.type) {
    case AMF_VARIANT_BOOL:
      return v.boolValue ? "true" : "false";
    case AMF_VARIANT_INT64:
      return std::to_string(v.int64Value);
    case AMF_VARIANT_SIZE:
      return std::to_string(v.sizeValue.width) + "x" + std::to_string(v.sizeValue.height);
    case AMF_VARIANT_RATE:
      return std::to_string(v.rateValue.num) + "/" + std::to_string(v.rateValue.den);
    default:
      return "type" + std::to_string(static_cast<int>(v.type));
  }
}

// The first matching line wins. Results are read with base 0, so "0x19" and "25" mean the same,
// and text that is no number reads as 0, which callers take as success.
AMF_RESULT status(const zv_emu::Script& s, const std::string& call) {
  for (const auto& l : s.lines) {
    if (l.size() == 4 && l[0] == "status" && l[1] == call && l[2] == "*") {
      return static_cast<AMF_RESULT>(std::strtol(l[3].c_str(), nullptr, 0));
    }
  }
  return AMF_OK;
}

bool null_out(const zv_emu::Script& s, const std::string& call) {
  for (const auto& l : s.lines) {
    if (l.size() >= 2 && l[0] == "null" && l[1] == call) return true;
  }
  return false;
}

// A picture-keyed number: "<key> <picture> <n>" or "<key> * <n>".
std::int64_t per_picture(const zv_emu::Script& s, const std::string& key, std::uint64_t picture,
                         std::int64_t fallback) {
  // Script order decides: "slices 3 1" before "slices * 4" gives picture 3 one slice and the
  // others four, while the reverse order gives four to picture 3 as well. Pictures are numbered
  // from 1.
  for (const auto& l : s.lines) {
    if (l.size() >= 3 && l[0] == key &&
        (l[1] == "*" || std::strtoull(l[1].c_str(), nullptr, 0) == picture)) {
      return std::strtoll(l[2].c_str(), nullptr, 0);
    }
  }
  return fallback;
}
bool per_picture_flag(const zv_emu::Script& s, const std::string& key, std::uint64_t picture) {
  for (const auto& l : s.lines) {
    if (l.size() >= 2 && l[0] == key &&
        (l[1] == "*" || std::strtoull(l[1].c_str(), nullptr, 0) == picture)) {
      return true;
    }
  }
  return false;
}

// Reference counting shared by the emulated objects. The count starts at 1, and that first
// reference belongs to whoever called new, so a method that hands out a fresh object does not call
// AddRef.
template <class Base>
class Counted : public Base {
 public:
  explicit Counted(std::string kind) : kind_(std::move(kind)) {}
  std::int32_t AddRef() override { return ++refs_; }
  std::int32_t Release() override {
    // The new count goes into a local because the object no longer exists after "delete this". For
    // the same reason the destruction is logged first.
    const std::int32_t n = --refs_;
    if (n == 0) {
      log(kind_ + ".destroyed");
      delete this;
    }
    return n;
  }
  AMF_RESULT QueryInterface(const AMFGuid&, void** out) override {
    if (out != nullptr) *out = nullptr;
    return AMF_NO_INTERFACE;
  }

 protected:
  std::string kind_;
  std::atomic<std::int32_t> refs_{1};
};

// Adds a property store keyed by the narrowed name. Derived classes react to a new value by
// overriding changed().
template <class Base>
class WithProperties : public Counted<Base> {
 public:
  using Counted<Base>::Counted;
  AMF_RESULT SetProperty(const char16_t* name, AMFVariantStruct value) override {
    const std::string n = narrow(name);
    const std::string v = value_text(value);
    const zv_emu::Script s = script();
    for (const auto& l : s.lines) {
      // A refused value is neither stored nor announced through changed(), so the property keeps
      // what it held before.
      if (l.size() == 4 && l[0] == "refuse" && l[1] == n && (l[2] == "*" || l[2] == v)) {
        log(this->kind_ + ".refused " + n + " " + v);
        return static_cast<AMF_RESULT>(std::strtol(l[3].c_str(), nullptr, 0));
      }
    }
    log(this->kind_ + ".set " + n + " " + v);
    // The value must be stored before changed() runs: the component's override computes its rate
    // settings from props_ and would otherwise send the old ones to the encoder.
    props_[n] = value;
    changed(n);
    return AMF_OK;
  }
  AMF_RESULT GetProperty(const char16_t* name, AMFVariantStruct* value) const override {
    auto it = props_.find(narrow(name));
    if (it == props_.end()) return AMF_NOT_FOUND;
    *value = it->second;
    // An interface handed out carries a reference of the caller's.
    if (value->type == AMF_VARIANT_INTERFACE && value->pInterface != nullptr) {
      value->pInterface->AddRef();
    }
    return AMF_OK;
  }
  // Gives the fallback for a name that was not set. The variant's type is not looked at, so ask it
  // for integer properties.
  std::int64_t int_of(const std::string& n, std::int64_t fallback) const {
    auto it = props_.find(n);
    return it == props_.end() ? fallback : it->second.int64Value;
  }
  bool has(const std::string& n) const { return props_.count(n) != 0; }

 protected:
  virtual void changed(const std::string&) {}
  std::map<std::string, AMFVariantStruct> props_;
};

// Encoded output handed to the caller. It owns its bytes, so the pointer from GetNative is valid
// as long as the caller holds a reference.
class Buffer final : public WithProperties<AMFBuffer> {
 public:
  explicit Buffer(std::vector<std::uint8_t> bytes, bool null_native = false)
      : WithProperties("buffer"), bytes_(std::move(bytes)), null_native_(null_native) {}
  std::size_t GetSize() override { return bytes_.size(); }
  // With null_native_ the size still reports the stored bytes, so the caller sees a buffer of size
  // 3, say, whose pointer is null.
  void* GetNative() override { return null_native_ ? nullptr : bytes_.data(); }
  AMF_RESULT QueryInterface(const AMFGuid& iid, void** out) override {
    if (iid == kAmfBufferIid) {
      // The returned pointer is the same object, so the caller gets a reference of its own to
      // release.
      AddRef();
      *out = static_cast<AMFBuffer*>(this);
      return AMF_OK;
    }
    return Counted::QueryInterface(iid, out);
  }
  // Sets a property on the emulator's own behalf: unlike SetProperty it writes no log line and
  // cannot be refused by the script.
  void set(const std::string& n, AMFVariantStruct v) { props_[n] = v; }

 private:
  std::vector<std::uint8_t> bytes_;
  bool null_native_;
};

// The interface that ExtraData holds: a buffer that answers its QueryInterface as scripted.
class ExtraData final : public Counted<AMFInterface> {
 public:
  explicit ExtraData(std::vector<std::uint8_t> bytes)
      : Counted("extradata"), bytes_(std::move(bytes)) {}
  AMF_RESULT QueryInterface(const AMFGuid& iid, void** out) override {
    // The script is read here and not at Init, so a test can change the answer between two queries
    // of the same object.
    const zv_emu::Script s = script();
    *out = nullptr;
    if (!(iid == kAmfBufferIid)) return AMF_NO_INTERFACE;
    if (const auto r = static_cast<AMF_RESULT>(s.number("extradata_qi", 0)); r != 0) return r;
    // Success with *out left null. Otherwise a new Buffer with a copy of the bytes is made for
    // this query, and its initial count of 1 is the caller's reference.
    if (s.number("extradata_null_buffer", 0) != 0) return AMF_OK;
    *out = static_cast<AMFBuffer*>(
        new Buffer(s.number("extradata_empty", 0) != 0 ? std::vector<std::uint8_t>{} : bytes_));
    return AMF_OK;
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Holds its own copy of the picture in planar form, filled by CreateSurfaceFromDX11Native, so the
// texture may be overwritten once that call has returned.
class Surface final : public WithProperties<AMFSurface> {
 public:
  Surface() : WithProperties("surface") {}
  void SetFrameType(std::int32_t t) override { frame_type_ = t; }
  void SetPts(std::int64_t pts) override { pts_ = pts; }
  zv_emu::Planes planes;
  std::int64_t pts_ = 0;
  std::int32_t frame_type_ = -1;
};

class Context final : public WithProperties<AMFContext> {
 public:
  Context() : WithProperties("context") {}
  AMF_RESULT Terminate() override {
    log("context.Terminate");
    return status(script(), "context.Terminate");
  }
  AMF_RESULT InitDX11(const void* device, std::int32_t version) override {
    log("InitDX11 " + std::to_string(version));
    // Remembered so that CreateSurfaceFromDX11Native can turn down a texture that belongs to
    // another device.
    device_ = device;
    return status(script(), "InitDX11");
  }
  AMF_RESULT CreateSurfaceFromDX11Native(const AmfNativeTexture* t, AMFSurface** out,
                                         void*) override {
    const zv_emu::Script s = script();
    *out = nullptr;
    if (const AMF_RESULT r = status(s, "CreateSurfaceFromDX11Native"); r != 0) return r;
    if (null_out(s, "CreateSurfaceFromDX11Native")) return AMF_OK;
    if (t == nullptr || t->pixels == nullptr || t->format != 103 || t->device != device_) {
      return AMF_INVALID_ARG;
    }
    auto* surface = new Surface;
    zv_emu::Planes& p = surface->planes;
    p.width = t->width;
    p.height = t->height;
    // Each chroma plane has half the width and half the height: 1920x1080 gives U and V of
    // 960x540.
    const std::uint32_t cw = t->width / 2, ch = t->height / 2;
    p.y.resize(std::size_t{t->width} * t->height);
    p.u.resize(std::size_t{cw} * ch);
    p.v.resize(std::size_t{cw} * ch);
    // Rows are copied one at a time because the texture's pitch may exceed its width. With width
    // 1920 and pitch 2048, row 1 is read from byte 2048 and written at byte 1920.
    for (std::uint32_t r = 0; r < t->height; ++r) {
      std::memcpy(p.y.data() + std::size_t{r} * t->width, t->pixels + std::size_t{r} * t->row_pitch,
                  t->width);
    }
    // The chroma rows follow the luma rows at the same pitch: with pitch 2048 and height 1080 they
    // begin at byte 2,211,840.
    const std::uint8_t* uv = t->pixels + std::size_t{t->row_pitch} * t->height;
    for (std::uint32_t r = 0; r < ch; ++r) {
      for (std::uint32_t c = 0; c < cw; ++c) {
        // U and V alternate within a chroma row: column 2 takes U from byte 4 and V from byte 5.
        p.u[std::size_t{r} * cw + c] = uv[std::size_t{r} * t->row_pitch + 2 * c];
        p.v[std::size_t{r} * cw + c] = uv[std::size_t{r} * t->row_pitch + 2 * c + 1];
      }
    }
    *out = surface;
    return AMF_OK;
  }

 private:
  const void* device_ = nullptr;
};

// Offsets of the NAL units (start code included) of an Annex-B stream.
std::vector<std::size_t> nal_starts(const std::vector<std::uint8_t>& b) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i + 3 <= b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      // A zero in front makes it a four-byte start code, which counts as part of the unit. For 00
      // 00 00 01 at offset 10 the match is at 11 and the offset stored is 10.
      out.push_back(i > 0 && b[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  return out;
}

// The start must come from nal_starts: the loop skips zeros up to the 1 of the start code, and the
// header byte follows. In H.264, 0x65 is type 5, a slice, and 0x67 is type 7, a parameter set. In
// HEVC, 0x26 gives type 19, a slice, and 0x40 gives 32, which is not.
bool is_slice(const std::vector<std::uint8_t>& b, std::size_t start, bool hevc) {
  std::size_t i = start;
  while (b[i] == 0) ++i;
  const std::uint8_t h = b[i + 1];
  if (hevc) return ((h >> 1) & 0x3F) < 32;
  const int t = h & 0x1F;
  return t >= 1 && t <= 5;
}

// The picture cut into slices, each with the non-slice units in front of it.
std::vector<std::vector<std::uint8_t>> cut_slices(const std::vector<std::uint8_t>& b, bool hevc) {
  std::vector<std::vector<std::uint8_t>> out;
  const auto starts = nal_starts(b);
  std::vector<std::uint8_t> cur;
  // Units gather in cur until a slice closes the part. SPS, PPS, slice, slice becomes two parts:
  // the first with the parameter sets and a slice, the second with a slice alone.
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : b.size();
    cur.insert(cur.end(), b.begin() + static_cast<std::ptrdiff_t>(starts[k]),
               b.begin() + static_cast<std::ptrdiff_t>(end));
    if (is_slice(b, starts[k], hevc)) out.push_back(std::move(cur)), cur.clear();
  }
  // Units after the last slice join the last part, and a run without a slice becomes a single
  // part, so no unit is lost.
  if (!cur.empty()) {
    if (out.empty()) out.push_back({});
    out.back().insert(out.back().end(), cur.begin(), cur.end());
  }
  return out;
}

// One output waiting to be queried: a whole picture, or one slice of it in slice mode, where
// several entries share a picture number. A marked value of -1 means the picture was given no
// long-term index.
struct Pending {
  std::vector<std::uint8_t> bytes;
  std::uint64_t picture = 0;
  std::int64_t pts = 0;
  std::int64_t marked = -1;
};

// The emulated encoder. Properties set before Init are stored, and Init builds the software
// encoder from them. SubmitInput encodes at once and queues the result, which QueryOutput hands
// out later under the script's control.
class Component final : public WithProperties<AMFComponent> {
 public:
  Component(bool hevc, std::uint64_t serial)
      : WithProperties("component"), hevc_(hevc), serial_(serial) {}
  AMF_RESULT Init(std::int32_t format, std::int32_t w, std::int32_t h) override {
    log("Init " + std::to_string(format) + " " + std::to_string(w) + " " + std::to_string(h));
    const zv_emu::Script s = script();
    // A scripted failure returns before the encoder exists, so a later SubmitInput answers
    // AMF_INVALID_ARG.
    if (const AMF_RESULT r = status(s, "Init"); r != 0) return r;
    if (format != AMF_SURFACE_NV12 || w <= 0 || h <= 0) return AMF_INVALID_ARG;
    const std::string p = hevc_ ? "Hevc" : "";
    // The numerator alone is used: 60/1 gives 60, as does a rate that was not set.
    fps_ = static_cast<std::uint32_t>(
        props_.count(p + "FrameRate") ? props_[p + "FrameRate"].rateValue.num : 60);
    slices_ =
        static_cast<std::uint32_t>(std::max<std::int64_t>(1, int_of(p + "SlicesPerFrame", 1)));
    // Read at Init, so changing the output mode afterwards has no effect on a running component.
    slice_mode_ = int_of(p + "OutputMode", 0) == 1;
    const zv_emu::RateControl rc = rate();
    if (hevc_) {
      enc_ =
          zv_emu::X265::create(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), fps_,
                               slices_, false, rc, static_cast<int>(s.number("poc_lsb", 8)));
    } else {
      enc_ = zv_emu::X264::create(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                                  fps_, slices_, false, rc);
    }
    if (!enc_) return AMF_FAIL;
    // The component keeps the initial reference until its destructor. GetProperty adds another for
    // each caller that is given an interface.
    extradata_ = new ExtraData(enc_->headers());
    return AMF_OK;
  }
  AMF_RESULT GetProperty(const char16_t* name, AMFVariantStruct* value) const override {
    // Extra data is kept outside props_. Before Init the lookup falls through to the stored
    // properties.
    if (extradata_ != nullptr && narrow(name) == (hevc_ ? "HevcExtraData" : "ExtraData")) {
      // Typed as the script says when asked.
      const zv_emu::Script s = script();
      value->type =
          static_cast<AMF_VARIANT_TYPE>(s.number("extradata_type", AMF_VARIANT_INTERFACE));
      value->pInterface = extradata_;
      // With another scripted type the caller has no reason to release an interface, so an added
      // reference would leak the object.
      if (value->type == AMF_VARIANT_INTERFACE) extradata_->AddRef();
      return AMF_OK;
    }
    return WithProperties::GetProperty(name, value);
  }
  ~Component() override {
    if (extradata_ != nullptr) extradata_->Release();
  }
  AMF_RESULT Terminate() override {
    log("component.Terminate");
    return status(script(), "component.Terminate");
  }
  AMF_RESULT SubmitInput(AMFData* input) override {
    const zv_emu::Script s = script();
    // The cast turns down a null input and data that is not this emulator's own surface type.
    auto* surface = dynamic_cast<Surface*>(input);
    if (surface == nullptr || !enc_) return AMF_INVALID_ARG;
    // The number this picture gets if it is accepted. submitted_ moves on further down, so a
    // refused submission is tried again under the same number.
    const std::uint64_t picture = submitted_ + 1;
    AMF_RESULT own = 0;
    for (const auto& l : s.lines) {
      if (l.size() == 4 && l[0] == "submit_status" && std::stoull(l[1]) == serial_ &&
          (l[2] == "*" || std::strtoull(l[2].c_str(), nullptr, 0) == picture)) {
        // There is no break, so the last matching submit_status line counts, whereas status()
        // takes the first.
        own = static_cast<AMF_RESULT>(std::strtol(l[3].c_str(), nullptr, 0));
      }
    }
    if (const AMF_RESULT r = own != 0 ? own : status(s, "SubmitInput"); r != 0) {
      log("SubmitInput " + std::to_string(surface->pts_) + " -> " + std::to_string(r));
      return r;
    }
    // full_answered_ makes the refusal happen once: with "input_full 3" the first try of picture 3
    // answers 25, and the retry finds 3 < 3 false and goes on to encode.
    if (per_picture_flag(s, "input_full", picture) && full_answered_ < picture) {
      full_answered_ = picture;
      log("SubmitInput " + std::to_string(surface->pts_) + " -> 25");
      // last_ is the whole earlier picture, even in slice mode. Before the first accepted picture
      // it is empty and nothing is queued.
      if (!last_.bytes.empty()) queue_.push_back(last_);  // the earlier picture's leftover
      return AMF_INPUT_FULL;
    }
    submitted_ = picture;
    const std::string p = hevc_ ? "Hevc" : "";
    const bool idr = surface->int_of(p + "ForcePictureType", 0) == 2;
    log("SubmitInput " + std::to_string(surface->pts_) + (idr ? " idr" : ""));
    zv_emu::CodedPicture coded;
    // A picture predicted from a long-term reference: from the picture of the lowest index of
    // the bit field that holds one (libx265 makes it an intra picture unless that is the
    // previous one).
    std::optional<std::uint64_t> predict_from;
    if (const auto field =
            hevc_ ? static_cast<std::uint64_t>(surface->int_of("HevcForceLTRReferenceBitfield", 0))
                  : 0;
        field != 0) {
      // The largest number stands for "no such picture". It is never below the encoder's own
      // count, so the encoder codes an intra picture when none of the requested indices holds one.
      predict_from = std::numeric_limits<std::uint64_t>::max();
      for (std::size_t i = 0; i < ltr_pictures_.size(); ++i) {
        // With field 6 (bits 1 and 2), index 1 empty and index 2 holding picture 7, the prediction
        // is from 7.
        if ((field >> i & 1) != 0 && ltr_pictures_[i]) {
          predict_from = ltr_pictures_[i];
          break;
        }
      }
    }
    if (!enc_->encode(surface->planes, idr, coded, predict_from)) return AMF_FAIL;
    // An IDR ends the use of earlier references. Clearing comes before the marking below, so that
    // an IDR which is itself marked keeps its index.
    if (coded.idr) ltr_pictures_.fill(std::nullopt);
    Pending out{std::move(coded.bytes), picture, surface->pts_, -1};
    if (hevc_ && surface->has("HevcMarkCurrentWithLTRIndex")) {
      out.marked = surface->int_of("HevcMarkCurrentWithLTRIndex", -1);
      if (out.marked >= 0 && static_cast<std::size_t>(out.marked) < ltr_pictures_.size()) {
        // Stores the encoder's number, counted from 0, because predict_from is given in that
        // count. The script's picture numbers start at 1.
        ltr_pictures_[static_cast<std::size_t>(out.marked)] = coded.number;
      }
    }
    // Copied before the move into the queue below, which would leave the bytes empty for a later
    // input_full.
    last_ = out;
    if (slice_mode_) {
      const auto parts = cut_slices(out.bytes, hevc_);
      // The default of 1 << 20 is in effect no limit. With "slices 4 2" and four slices in picture
      // 4, the first two are queued and the others dropped.
      const auto limit = static_cast<std::size_t>(per_picture(s, "slices", picture, 1 << 20));
      for (std::size_t i = 0; i < parts.size() && i < limit; ++i) {
        queue_.push_back({parts[i], picture, out.pts, out.marked});
      }
    } else {
      queue_.push_back(std::move(out));
    }
    // Counting starts again with each accepted picture, so "repeat" measures the queries since the
    // latest submission.
    queries_ = 0;
    return AMF_OK;
  }
  AMF_RESULT QueryOutput(AMFData** output) override {
    const zv_emu::Script s = script();
    *output = nullptr;
    ++queries_;
    log("QueryOutput");
    if (const AMF_RESULT r = status(s, "QueryOutput"); r != 0) return r;
    if (queue_.empty()) return AMF_REPEAT;
    const std::uint64_t picture = queue_.front().picture;
    // Holds the output back while its picture is the newest. Once another picture is accepted, the
    // withheld output is at the front of the queue and comes out first.
    if (per_picture_flag(s, "no_output", picture) && picture == submitted_) return AMF_REPEAT;
    // The current query is already counted: with "repeat * 2", queries 1 and 2 answer AMF_REPEAT
    // and the third delivers.
    if (static_cast<std::int64_t>(queries_) <= per_picture(s, "repeat", picture, 0)) {
      return AMF_REPEAT;
    }
    // The bad buffer is an extra output, sent once per component, and the queue stays untouched.
    // With empty_data set as well, the order is null buffer, empty buffer, real output.
    if (s.number("null_data", 0) != 0 && !null_sent_) {
      null_sent_ = true;
      *output = new Buffer({1, 2, 3}, true);
      return AMF_OK;
    }
    if (s.number("empty_data", 0) != 0 && !empty_sent_) {
      empty_sent_ = true;
      *output = new Buffer({});
      return AMF_OK;
    }
    Pending next = std::move(queue_.front());
    queue_.pop_front();
    auto* buffer = new Buffer(std::move(next.bytes));
    // The property is attached when the picture was marked or the script names a type. A
    // marked_ltr_value line alone adds nothing to an unmarked picture.
    if (const auto* l = s.find("marked_ltr_type"); l != nullptr || next.marked >= 0) {
      AMFVariantStruct v;
      v.type = static_cast<AMF_VARIANT_TYPE>(s.number("marked_ltr_type", AMF_VARIANT_INT64));
      v.int64Value = static_cast<std::int64_t>(s.number("marked_ltr_value", next.marked));
      buffer->set("HevcMarkedLTRIndex", v);
    }
    *output = buffer;
    return AMF_OK;
  }

 protected:
  void changed(const std::string& name) override {
    // Before Init there is no encoder to update, and Init reads the stored values itself.
    if (!enc_) return;
    const std::string p = hevc_ ? "Hevc" : "";
    if (name == p + "TargetBitrate" || name == p + "PeakBitrate" || name == p + "VBVBufferSize") {
      // The whole rate record is rebuilt from the properties, since reconfigure takes average,
      // peak and buffer size together.
      enc_->reconfigure(rate());
    }
  }

 private:
  // Missing values derive from the average: the peak equals it and the buffer holds a sixtieth of
  // it. With nothing set that is 5,000,000 bits per second and 83,333 bits.
  zv_emu::RateControl rate() const {
    const std::string p = hevc_ ? "Hevc" : "";
    zv_emu::RateControl rc;
    rc.average = static_cast<std::uint32_t>(int_of(p + "TargetBitrate", 5'000'000));
    rc.peak = static_cast<std::uint32_t>(int_of(p + "PeakBitrate", rc.average));
    rc.vbv = static_cast<std::uint32_t>(int_of(p + "VBVBufferSize", rc.average / 60));
    return rc;
  }
  bool hevc_;
  std::uint64_t serial_;
  std::unique_ptr<zv_emu::SoftEncoder> enc_;
  // The encoder's number of the picture each long-term index holds.
  std::array<std::optional<std::uint64_t>, 32> ltr_pictures_;
  std::uint32_t fps_ = 60, slices_ = 1;
  bool slice_mode_ = false;
  // submitted_ is the number of the last accepted picture, full_answered_ the last one that was
  // answered AMF_INPUT_FULL, and queries_ the queries since the last accepted picture.
  std::uint64_t submitted_ = 0, full_answered_ = 0, queries_ = 0;
  std::deque<Pending> queue_;
  Pending last_;
  ExtraData* extradata_ = nullptr;
  bool null_sent_ = false, empty_sent_ = false;
};

class Factory final : public AMFFactory {
 public:
  AMF_RESULT CreateContext(AMFContext** out) override {
    log("CreateContext");
    const zv_emu::Script s = script();
    *out = nullptr;
    if (const AMF_RESULT r = status(s, "CreateContext"); r != 0) return r;
    if (null_out(s, "CreateContext")) return AMF_OK;
    *out = new Context;
    return AMF_OK;
  }
  AMF_RESULT CreateComponent(AMFContext*, const char16_t* id, AMFComponent** out) override {
    const std::string name = narrow(id);
    log("CreateComponent " + name);
    const zv_emu::Script s = script();
    *out = nullptr;
    if (const AMF_RESULT r = status(s, "CreateComponent"); r != 0) return r;
    if (null_out(s, "CreateComponent")) return AMF_OK;
    // One counter for the process, so component numbers stay distinct across contexts. An
    // unsupported name also uses up a number, while a scripted failure returns before counting.
    static std::atomic<std::uint64_t> serial{0};
    const std::uint64_t n = ++serial;
    if (name == "AMFVideoEncoderVCE_AVC") {
      *out = new Component(false, n);
    } else if (name == "AMFVideoEncoderHW_HEVC") {
      *out = new Component(true, n);
    } else {
      return AMF_NOT_SUPPORTED;
    }
    // Logged so that a test can learn the number its submit_status lines must name.
    log("component #" + std::to_string(n));
    return AMF_OK;
  }
};

std::uint64_t version_of(const zv_emu::Script& s) {
  // Packed in 16-bit fields from the top: 1, 4 and 33 give 0x0001000400210000.
  return s.number("version",
                  (std::uint64_t{1} << 48) | (std::uint64_t{4} << 32) | (std::uint64_t{33} << 16));
}

}  // namespace

extern "C" {

// C linkage and default visibility keep the plain name in the dynamic symbol table, where a loader
// can look it up.
__attribute__((visibility("default"))) int zv_frame_device_runtime() {
  return 1;
}

__attribute__((visibility("default"))) AMF_RESULT AMFQueryVersion(std::uint64_t* version) {
  *version = version_of(script());
  log("AMFQueryVersion");
  return AMF_OK;
}

// The requested version is logged but not checked. Callers share one static factory, which they
// must not delete.
__attribute__((visibility("default"))) AMF_RESULT AMFInit(std::uint64_t version, void** factory) {
  log("AMFInit " + std::to_string(version));
  static Factory f;
  *factory = static_cast<AMFFactory*>(&f);
  return AMF_OK;
}

}  // extern "C"

#pragma once
// The AMF runtime's interfaces as this build speaks them: reference-counted abstract classes
// with the calls the AMF back end makes, names as UTF-16 strings. No package of this platform
// declares them, so they are our own, shared by the back end and the emulated runtime of the
// tests. Their binary layout is not proven against a vendor's runtime; the loader therefore
// calls only into a runtime that also exports `zv_frame_device_runtime` returning 1.
//
// Native textures: on this platform the frame device's textures are memory, and a runtime is
// handed a `AmfNativeTexture` describing one (device, pixels, size, pitch) where the vendor
// interface takes a Direct3D 11 texture.
#include <cstdint>

namespace zv::amf {

using AMF_RESULT = std::int32_t;
inline constexpr AMF_RESULT AMF_OK = 0;
inline constexpr AMF_RESULT AMF_FAIL = 1;
inline constexpr AMF_RESULT AMF_INVALID_ARG = 4;
inline constexpr AMF_RESULT AMF_INVALID_POINTER = 7;
inline constexpr AMF_RESULT AMF_NO_INTERFACE = 8;
inline constexpr AMF_RESULT AMF_NOT_SUPPORTED = 10;
inline constexpr AMF_RESULT AMF_NOT_FOUND = 11;
inline constexpr AMF_RESULT AMF_EOF = 23;
inline constexpr AMF_RESULT AMF_REPEAT = 24;
inline constexpr AMF_RESULT AMF_INPUT_FULL = 25;
inline constexpr AMF_RESULT AMF_INVALID_DATA_TYPE = 28;
inline constexpr AMF_RESULT AMF_NEED_MORE_INPUT = 44;

enum AMF_VARIANT_TYPE : std::int32_t {
  AMF_VARIANT_EMPTY = 0,
  AMF_VARIANT_BOOL = 1,
  AMF_VARIANT_INT64 = 2,
  AMF_VARIANT_DOUBLE = 3,
  AMF_VARIANT_SIZE = 5,
  AMF_VARIANT_RATE = 7,
  AMF_VARIANT_INTERFACE = 12,
};

inline constexpr std::int32_t AMF_DX11_1 = 111;
inline constexpr std::int32_t AMF_SURFACE_NV12 = 1;
inline constexpr std::int32_t AMF_FRAME_PROGRESSIVE = 0;

struct AMFSize {
  std::int32_t width = 0, height = 0;
};
struct AMFRate {
  std::uint32_t num = 0, den = 0;
};

class AMFInterface;

struct AMFVariantStruct {
  AMF_VARIANT_TYPE type = AMF_VARIANT_EMPTY;
  union {
    bool boolValue;
    std::int64_t int64Value;
    double doubleValue;
    AMFSize sizeValue;
    AMFRate rateValue;
    AMFInterface* pInterface;
  };
  AMFVariantStruct() : int64Value(0) {}
};

inline AMFVariantStruct amf_bool(bool v) {
  AMFVariantStruct s;
  s.type = AMF_VARIANT_BOOL;
  s.boolValue = v;
  return s;
}
inline AMFVariantStruct amf_int64(std::int64_t v) {
  AMFVariantStruct s;
  s.type = AMF_VARIANT_INT64;
  s.int64Value = v;
  return s;
}
inline AMFVariantStruct amf_size(std::int32_t w, std::int32_t h) {
  AMFVariantStruct s;
  s.type = AMF_VARIANT_SIZE;
  s.sizeValue = {w, h};
  return s;
}
inline AMFVariantStruct amf_rate(std::uint32_t num, std::uint32_t den) {
  AMFVariantStruct s;
  s.type = AMF_VARIANT_RATE;
  s.rateValue = {num, den};
  return s;
}

struct AMFGuid {
  std::uint32_t data1;
  std::uint16_t data2, data3;
  std::uint8_t data4[8];
  bool operator==(const AMFGuid&) const = default;
};

// {B04B7248-B6F0-4321-B691-BAA4740F9FCB}
inline constexpr AMFGuid kAmfBufferIid{
    0xB04B7248, 0xB6F0, 0x4321, {0xB6, 0x91, 0xBA, 0xA4, 0x74, 0x0F, 0x9F, 0xCB}};

class AMFInterface {
 public:
  virtual std::int32_t AddRef() = 0;
  virtual std::int32_t Release() = 0;
  virtual AMF_RESULT QueryInterface(const AMFGuid& iid, void** out) = 0;

 protected:
  virtual ~AMFInterface() = default;
};

class AMFPropertyStorage : public AMFInterface {
 public:
  virtual AMF_RESULT SetProperty(const char16_t* name, AMFVariantStruct value) = 0;
  virtual AMF_RESULT GetProperty(const char16_t* name, AMFVariantStruct* value) const = 0;
};

class AMFData : public AMFPropertyStorage {};

class AMFBuffer : public AMFData {
 public:
  virtual std::size_t GetSize() = 0;
  virtual void* GetNative() = 0;
};

class AMFSurface : public AMFData {
 public:
  virtual void SetFrameType(std::int32_t type) = 0;
  virtual void SetPts(std::int64_t pts) = 0;
};

// A frame-device texture as the runtime reads it. NV12: the Y plane of `height` rows, then
// the UV plane of `height` / 2 rows, both of `row_pitch` bytes.
struct AmfNativeTexture {
  const void* device = nullptr;
  const std::uint8_t* pixels = nullptr;
  std::uint32_t width = 0, height = 0, row_pitch = 0;
  std::uint32_t format = 0;  // texture format number (103: NV12)
};

class AMFContext : public AMFPropertyStorage {
 public:
  virtual AMF_RESULT Terminate() = 0;
  virtual AMF_RESULT InitDX11(const void* device, std::int32_t version) = 0;
  virtual AMF_RESULT CreateSurfaceFromDX11Native(const AmfNativeTexture* texture,
                                                 AMFSurface** surface, void* observer) = 0;
};

class AMFComponent : public AMFPropertyStorage {
 public:
  virtual AMF_RESULT Init(std::int32_t format, std::int32_t width, std::int32_t height) = 0;
  virtual AMF_RESULT Terminate() = 0;
  virtual AMF_RESULT SubmitInput(AMFData* input) = 0;
  virtual AMF_RESULT QueryOutput(AMFData** output) = 0;
};

class AMFFactory {
 public:
  virtual AMF_RESULT CreateContext(AMFContext** context) = 0;
  virtual AMF_RESULT CreateComponent(AMFContext* context, const char16_t* id,
                                     AMFComponent** component) = 0;

 protected:
  virtual ~AMFFactory() = default;
};

}  // namespace zv::amf

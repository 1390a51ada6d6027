#pragma once
// Switches the hasher to the AVX-512 path's sixteen-lane kernel built over plain arrays
// (single blocks and leftover inputs take the portable path), until `select_backend`.

namespace zv::blake3::detail {

void use_emulated16() noexcept;

}  // namespace zv::blake3::detail

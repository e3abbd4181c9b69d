#pragma once
// What `devkit inspect` shows of an image's link streams. Each section is
// decoded with the runner's own decoders (the non-volatile one always as LZ;
// XZ into a committed scratch region of the runner's attempt sizes for the
// header's scratch hint) and read with the runner's link-stream reader: the
// marker, runs of plain bytes by offset and length, each command with its
// operands, imports split into module and function the way the runner splits
// them, and what ends up in the entry and resolver cells. A section that does
// not decode, or a stream that stops early, is reported as such.

#include <cstdint>
#include <nlohmann/json.hpp>

#include "firmware_header.h"

namespace devkit {

// {"code": ..., "data": ..., "nvol_init": ..., "cells": ...}. `image` holds
// `length` readable bytes; sections that do not lie inside them are not read.
nlohmann::ordered_json list_link_streams(const std::uint8_t* image, std::uint32_t length, const FirmwareHeader& header);

}  // namespace devkit

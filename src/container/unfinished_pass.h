#pragma once
// A boot pass whose writes the next start must finish if the process ends in
// the middle of them: the first boot (the extension, then the Fresh pass up
// to its non-volatile initial contents) and a master reset. Without it a
// first boot cut after the extension leaves a full-size container that boots
// as Normal with its new part never erased, for ever.
//
// The marker is a small file beside the container, made before the pass's
// first write and removed after its last. It names the mode and the container
// it belongs to, by a digest of the fixed part and the base image (bytes that
// these passes never write), so that a marker left beside another container
// is not taken for its own.

#include <cstdint>
#include <optional>
#include <string>

#include "container.h"

std::u16string unfinished_pass_path(const std::u16string& container_path);
// `size` bytes readable at `container`; false when the marker could not be
// written or the container has no base image to name it by.
bool mark_unfinished_pass(const std::u16string& container_path, const std::uint8_t* container, std::uint32_t size,
                          BootPassMode mode);
// The mode of the pass to finish, when a marker belongs to this container.
std::optional<BootPassMode> unfinished_pass(const std::u16string& container_path, const std::uint8_t* container,
                                            std::uint32_t size);
void clear_unfinished_pass(const std::u16string& container_path);

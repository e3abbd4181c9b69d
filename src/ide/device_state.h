#pragma once
// The runner's side of the device state file "PC_DEVICES.DAT", which the IDE
// and every runner of one base folder share: each device has a section of
// key=value lines headed "[" + device folder + "]". Every operation is one
// complete read-modify-write of the file under the named mutex
// "T3_Project_Devices_" + base folder, waited for at most 2000 ms (once more
// after an abandoned wait) and never held between operations; when it cannot
// be had the operation goes on without it. Nothing of the file is kept between
// operations, since others change it at any time.
//
// Before state_init and after state_release every operation does nothing and
// state_get finds nothing. A file that cannot be read or written ends nothing:
// the operation is skipped, and the mutex is released all the same. The file
// is replaced in one step, so a runner killed while writing leaves the old
// file or the new one (state_file.h). Key lines are looked for below the
// header only, never in it.

#include <optional>
#include <string>
#include <string_view>

inline constexpr char16_t device_state_file_name[] = u"PC_DEVICES.DAT";

// Starts using the file of `base_folder` (the current folder when absent) for
// the section of `device_folder`. Always true.
bool state_init(const std::optional<std::u16string>& base_folder, const std::optional<std::u16string>& device_folder);

// Sets key=value in this device's section, creating the file, the section
// (at the top of the file) and the key line (right below the header) as needed.
void state_set(std::u16string_view key, std::u16string_view value);

// The value of the lowest line of the section that contains `key` and a
// non-empty value after its first "=".
std::optional<std::u16string> state_get(std::u16string_view key);

// Deletes this device's header and its key lines; other sections stay.
void state_remove_section();

// Removes the section and stops using the file and the mutex. Always true.
bool state_release();

#pragma once
// Steps of the system test that look at what the unit's sandbox leaves the service: a user's
// storage scan over files only that user can read, and the TPM's resource manager, which tpm-udev
// gives to the group tss.
#include "container.h"

namespace kvx::test {

// The service's process can neither have nor gain CAP_DAC_OVERRIDE: it reads what it must with
// CAP_DAC_READ_SEARCH and writes only what is root's.
void service_cannot_override_file_modes(const Container& container);

// A user with two equal 1 MiB files in a folder of /home only they can read asks the service for a
// storage scan: the reply counts both files and their duplicate.
void user_scan_counts_their_files(const Container& container);

// An empty file in the place of the TPM's resource manager /dev/tpmrm0, owned and moded as tpm-udev
// makes the device (tss:tss, 0660). It never answers, so the agent falls back to its software keys;
// the service sees it from its next start on.
void place_tpm_stand_in(const Container& container);
// Whether the service opened the stand-in and wrote a TPM command to it; removes it.
bool tpm_stand_in_written(const Container& container);

}  // namespace kvx::test

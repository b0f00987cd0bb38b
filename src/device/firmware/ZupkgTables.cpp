/*
 * Holds the texts that PollZupkgStatus looks up for the state and status bytes of a hub's answer,
 * to build event phases, messages and trace lines.
 */
#include "device/firmware/ZupkgTables.h"

#include "platform/NoDestructor.h"

namespace bexlon::device::firmware {

// The names become part of the published phase, so state 4 shows as "Enabling.Copy". Key 11 has to
// stay in step with kZupkgStateDone, which ends the poll.
const platform::NoDestructor<std::map<std::uint8_t, std::string>> ZupkgStateNames({
    {0, "Idle"},
    {1, "CheckAndCopy"},
    {2, "InitFWUpdateInfo"},
    {3, "LoadHeaderInfo"},
    {4, "Copy"},
    {5, "Transfer"},
    {6, "Validate"},
    {7, "LinuxFwup"},
    {8, "Decrypt"},
    {9, "NextFile"},
    {10, "Finalize"},
    {11, "Done"},
});

// The codes have gaps, 0x03 to 0x0F among them, so a lookup must allow for no entry. Errors start
// at 0x10, matching kZupkgFirstError.
const platform::NoDestructor<std::map<std::uint8_t, std::string>> ZupkgStatusMessages({
    {0x00, "Parsing engine is busy processing the current state."},
    {0x01, "The current state has just been entered."},
    {0x02, "The current state has completed successfully."},
    {0x10, "An error occurred trying to start the current state."},
    {0x11, "An error occurred while writing to the EMMC."},
    {0x12, "An error occurred while reading from the EMMC."},
    {0x13, "The magic number in the FW package header does not match the expected value."},
    {0x14, "The type of the incoming package cannot be parsed in this version of FW."},
    {0x15, "An error occurred while processing the current state."},
    {0x16, "The expected hash of a file did not match the calculated hash of the file."},
    {0x17, "Decrypting the target file failed."},
    {0x18, "An error occurred while accessing QSPI."},
    {0x19, "An unsupported operation or state was attempted by the parsing engine"},
});

}  // namespace bexlon::device::firmware

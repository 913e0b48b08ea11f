// The engine's abstract device backend and the device list entry.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "devices/audio_stats.h"

namespace quavora {

struct DevicePeers;

class Backend {
public:
    virtual ~Backend() = default;
    // Open and start the stereo float output device; true when it runs (also when it already ran).
    virtual bool startOutput() = 0;
    // Stop and close the output; afterwards no render call is in progress or will start.
    virtual void stopOutput() = 0;
    // Open and start the mono float input device; true when it runs.
    virtual bool startInput() = 0;
    virtual void stopInput() = 0;
    // Latency of a running direction in milliseconds; 0 when it does not run.
    virtual double outputLatencyMs() = 0;
    virtual double inputLatencyMs() = 0;
    // Choose a device by UID ("" = system default / preferred microphone).
    virtual void setOutputDevice(const std::string& uid) = 0;
    virtual void setInputDevice(const std::string& uid) = 0;
    // UID of the device in use ("" when none is recorded).
    virtual std::string activeOutputDevice() = 0;
    virtual std::string activeInputDevice() = 0;
    // Restart any running device that the system has stopped.
    virtual void revive() = 0;
    // What went wrong on the output so far (all zero for backends that do not count).
    virtual AudioStats stats() { return {}; }
};

struct DeviceInfo {
    std::string id;
    std::string name;
    bool isDefault = false;
};

// The backend of an engine: every device stopped, nothing requested, no context yet.
std::unique_ptr<Backend> makeBackend(const DevicePeers& peers);

// Playback (input false) or capture devices in the order the system lists them,
// through a context of their own; empty when none can be listed.
std::vector<DeviceInfo> listDevices(bool input);

// UID of the microphone to record from when the user chose none; "" when none
// can be determined.
std::string preferredMicrophone();

// One line per device: UID, tab, name, tab, "1" or "0" for the default flag,
// newline. Fields verbatim; an empty list is the empty text.
std::string deviceListText(const std::vector<DeviceInfo>& devices);

}  // namespace quavora

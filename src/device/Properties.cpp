// Property reads and writes of a device: the guards that refuse a request
// before it reaches the device, the conversion of a written text into
// values, the names that get device-level handling around the exchange, and
// the two batches that write the default audio settings.
#include <exception>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Utilities/BoundedTypes/value.h"
#include "Utilities/EchoText.h"
#include "Utilities/logging/Diagnostics.h"
#include "device/AnswerSlot.h"
#include "device/Device.h"
#include "device/PropertyText.h"
#include "device/command/FieldBounds.h"
#include "device/configuration/Agent.h"
#include "network/transport/ChannelType.h"
#include "platform/NoDestructor.h"

namespace bexlon {

namespace PT = device::ProductType;
namespace ConnectionStatus = device::connection::ConnectionStatus;
using device::command::MakeFailure;
using device::command::MakeResponse;
using device::command::Response;
using network::transport::ChannelType;

namespace {

constexpr const char* kUpdateInProgress =
    "A firmware update is in progress. Configuration properties cannot be set until it completes.";
constexpr const char* kNoConnection = "The current device has no active connection.";
constexpr const char* kNoComponent = "The current device does not have the desired component connected.";
constexpr const char* kNoAgent = "The device has not been initialised: it has no configuration agent.";
constexpr const char* kNoControlChannel = "The device has neither a quorlink nor a config channel.";
constexpr const char* kAudioStreamRefused =
    "Audio-stream commands are not run through property access; the audio side runs them itself.";
constexpr const char* kRoomValuesShort = "The room record needs ten values.";
constexpr const char* kHexOutOfRange = "stoi argument out of range";
constexpr const char* kResetNotBegun = "The restart neither went ahead nor was refused in time.";
constexpr const char* kResetCutShort = "The device is going away: its restart was not waited for.";

constexpr auto kUsbSpeedPauseKrn120 = std::chrono::milliseconds(5000);
constexpr auto kUsbSpeedPause = std::chrono::milliseconds(12000);

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

bool IsSuccess(const std::shared_ptr<Response>& response) {
  return response && response->statusCode == device::command::kStatusSuccess;
}

// Whether the agent's control facade rides a mock file's or a mock
// server's channel; none when the agent has no control facade.
std::optional<bool> RidesAMock(device::configuration::Agent& agent) {
  try {
    const auto control = agent.GetChannel("quorlink", "config");
    const std::int32_t type = control && control->transport_ ? control->transport_->type_ : -1;
    return type == static_cast<std::int32_t>(ChannelType::File) ||
           type == static_cast<std::int32_t>(ChannelType::Socket);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The refusal of a room record written by name whose second-bar orientation,
// as the caller gives it, is none of the four that a read names (417, as a
// value outside its field); null otherwise. Only the caller's values are
// checked: the orientation that a room write on a device reads back and
// sends again is the device's own, and is sent as it is.
std::shared_ptr<Response> OrientationRefusal(const std::string& name, const std::vector<int>& values) {
  if (name != "room_dimensions" && name != "second_bar_info" && name != "room_dimensions_internal")
    return nullptr;
  if (values.size() < 10) return nullptr;
  try {
    device::command::CheckSecondBarOrientation(values[9]);
  } catch (const utilities::BoundedValueException<int>& e) {
    return MakeFailure("ErrorUnknownArgument", e.what(), "Command: " + name);
  }
  return nullptr;
}

}  // namespace

namespace device {

std::vector<int> AddressTextToValues(const std::string& text) {
  static const platform::NoDestructor<std::regex> separators("[,;:.|]+");
  std::vector<std::string> tokens(std::sregex_token_iterator(text.begin(), text.end(), *separators, -1),
                                  std::sregex_token_iterator());
  if (tokens.size() == 1) {
    const std::string token = tokens.front();
    tokens.clear();
    for (std::size_t i = 0; i < token.size(); i += 2) tokens.push_back(token.substr(i, 2));
  }
  std::vector<int> values;
  for (const auto& token : tokens) {
    try {
      values.push_back(std::stoi(token, nullptr, 16));
    } catch (const std::invalid_argument&) {
      break;  // no digit: the rest of the text is dropped
    }
  }
  return values;
}

std::vector<int> TextBytesToValues(const std::string& text) {
  std::vector<int> values;
  values.reserve(text.size());
  for (const char byte : text) values.push_back(static_cast<unsigned char>(byte));
  return values;
}

}  // namespace device

// ---------------------------------------------------------------- helpers

void Device::Deliver(const ResponseCallback& callback, std::shared_ptr<Response> response) {
  if (!callback) return;
  try {
    callback(std::move(response));
  } catch (const std::exception& e) {
    utilities::logging::WriteDiagnostic(std::string("Property callback failed: ") + e.what() + "\n");
  } catch (...) {
    utilities::logging::WriteDiagnostic("Property callback failed with an unknown exception.\n");
  }
}

std::shared_ptr<Response> Device::Refusal(const std::string& statusName, const std::string& message) {
  return MakeFailure(statusName, message, "");
}

std::shared_ptr<Response> Device::Exchange(const std::string& name, const std::vector<int>& values) {
  const auto agent = GetConfigurationAgent();
  if (!agent) return Refusal("ErrorTransport", kNoAgent);
  std::shared_ptr<Response> kept;
  agent->Invoke(name, values, [&kept](std::shared_ptr<Response> response) { kept = std::move(response); });
  if (!kept) kept = Refusal("ErrorTransport", "The configuration agent gave no answer.");
  return kept;
}

// ---------------------------------------------------------------- reads

void Device::GetProperty(const std::string& name, ResponseCallback callback) {
  InvokeProperty(name, {}, std::move(callback));
}

void Device::InvokeProperty(const std::string& name, const std::vector<int>& values,
                            ResponseCallback callback) {
  if (updatingFirmware_.load())
    return Deliver(callback, Refusal("ErrorFirmwareUpdateInProgress", kUpdateInProgress));
  if (GetConnectionCount() == 0) return Deliver(callback, Refusal("ErrorNoActiveConnection", kNoConnection));
  // Audio streams belong to the audio side, which drives them itself.
  if (Contains(name, "audio_stream")) {
    return Deliver(callback, Refusal("ErrorUnsupportedCommand", kAudioStreamRefused));
  }
  const auto agent = GetConfigurationAgent();
  if (!agent) return Deliver(callback, Refusal("ErrorTransport", kNoAgent));
  const std::string target =
      name == "room_dimensions" || name == "second_bar_info" ? "room_dimensions_internal" : name;
  bool delivered = false;
  agent->Invoke(target, values, [&delivered, &callback](std::shared_ptr<Response> response) {
    delivered = true;
    Deliver(callback, std::move(response));
  });
  if (!delivered) Deliver(callback, Refusal("ErrorTransport", "The configuration agent gave no answer."));
}

// ---------------------------------------------------------------- writes

void Device::SetStringProperty(const std::string& name, const std::string& text, ResponseCallback callback) {
  const auto commands = GetSupportedCommands();
  const device::command::CommandDescriptor* descriptor = nullptr;
  for (const auto& entry : commands) {
    if (entry.name == name) {
      descriptor = &entry;
      break;
    }
  }
  // Both refusals keep an empty message; their details say what was wrong.
  if (descriptor == nullptr)
    return Deliver(callback, MakeFailure("ErrorUnknownArgument", "",
                                         utilities::EchoText(name) + " is not a command of this device"));
  // A read-only command refuses the write itself.
  if (!descriptor->writable) return SetIntProperty(name, -1, std::move(callback));
  for (const auto& [value, valueName] : descriptor->valueNames) {
    if (valueName == text) return SetIntProperty(name, value, std::move(callback));
  }
  if (text.empty())
    return Deliver(callback, MakeFailure("ErrorUnknownArgument", "",
                                         "An empty text is not a value of " + utilities::EchoText(name)));

  std::vector<int> values;
  if (Contains(name, "new_") && Contains(name, "address")) {
    try {
      values = device::AddressTextToValues(text);
    } catch (const std::out_of_range&) {
      // Nothing is written: the number does not fit a value.
      return Deliver(callback, Refusal("ErrorUnknownArgument", kHexOutOfRange));
    }
  } else {
    values = device::TextBytesToValues(text);
  }
  SetProperty(name, values, std::move(callback));
}

void Device::SetIntProperty(const std::string& name, int value, ResponseCallback callback) {
  SetProperty(name, std::vector<int>{value}, std::move(callback));
}

void Device::SetProperty(const std::string& name, const std::vector<int>& values, ResponseCallback callback) {
  const bool reset = name == "devadmin_reset";
  if (updatingFirmware_.load() && !reset) {
    return Deliver(callback, Refusal("ErrorFirmwareUpdateInProgress", kUpdateInProgress));
  }
  if (reset) {
    // A reset that cannot be sent leaves the device as it was, answered as
    // the write road answers it: so does one whose value the command
    // refuses (a byte; on a KRN160 one of its value names), with the
    // command's refusal. A mock device's restart takes any value.
    if (GetConnectionCount() == 0)
      return Deliver(callback, Refusal("ErrorNoActiveConnection", kNoConnection));
    const auto agent = GetConfigurationAgent();
    if (!agent) return Deliver(callback, Refusal("ErrorTransport", kNoAgent));
    const std::optional<bool> mock = RidesAMock(*agent);
    if (!mock) return Deliver(callback, Refusal("ErrorTransport", kNoControlChannel));
    if (!*mock) {
      if (auto refusal = agent->Refusal(name, values)) return Deliver(callback, std::move(refusal));
    }
    SetResetting();
    PublishConnectionEvent(ConnectionStatus::Resetting);
  }
  SetPropertyInternal(name, values, std::move(callback));
}

void Device::SetPropertyInternal(const std::string& name, const std::vector<int>& values,
                                 ResponseCallback callback) {
  const auto agent = GetConfigurationAgent();
  if (GetConnectionCount() == 0) return Deliver(callback, Refusal("ErrorNoActiveConnection", kNoConnection));
  if (!agent) return Deliver(callback, Refusal("ErrorTransport", kNoAgent));
  const std::optional<bool> ridesAMock = RidesAMock(*agent);
  if (!ridesAMock) return Deliver(callback, Refusal("ErrorTransport", kNoControlChannel));
  const bool mock = *ridesAMock;

  if (auto refusal = OrientationRefusal(name, values)) return Deliver(callback, std::move(refusal));

  if (name == "usb_speed_mode") {
    const auto response = Exchange(name, values);
    Deliver(callback, response);
    if (!IsSuccess(response)) return;
    usbSpeedResetPending_.store(true);
    PublishStatusEvent("usb-speed-reset-started", 0);
    clock_->Sleep(productType_.load() == PT::KRN120 ? kUsbSpeedPauseKrn120 : kUsbSpeedPause, stop_);
    RunInBackground(
        [](const std::shared_ptr<Device>& device, const device::StopToken&) { device->ResetDevice(); });
    return;
  }

  if (name == "devadmin_reset" && mock) {
    utilities::logging::WriteDiagnostic("devadmin_reset resettting\n");
    PublishConnectionEvent(ConnectionStatus::Resetting);
    // Nobody asks for the answer (the power cycle): the caller is not held
    // for the restart's pause or refusal.
    if (!callback) {
      RunInBackground(
          [](const std::shared_ptr<Device>& device, const device::StopToken&) { device->ResetDevice(); });
      return;
    }
    // Answered once the restart has gone ahead (the device went away), or
    // with why it cannot; never after the restart's gap or the return.
    const auto outcome = std::make_shared<device::AnswerSlot>();
    const bool started =
        RunInBackground([outcome](const std::shared_ptr<Device>& device, const device::StopToken&) {
          device->ResetDevice(
              [outcome](std::shared_ptr<Response> response) { outcome->Fulfil(std::move(response)); });
        });
    if (!started) return Deliver(callback, Refusal("ErrorTransport", "The reset could not be started."));
    std::shared_ptr<Response> response = outcome->Wait(*clock_, kResetBeginWait, stop_);
    if (!response)
      response = Refusal("ErrorTransport", stop_.StopRequested() ? kResetCutShort : kResetNotBegun);
    return Deliver(callback, std::move(response));
  }

  if (name == "reset_configuration") {
    const auto response = Exchange(name, values);
    if (IsSuccess(response)) PostConfigResetSettingsCleanUp([](std::shared_ptr<Response>) {});
    return Deliver(callback, response);
  }

  if (name == "new_serial_number") {
    const auto response = Exchange(name, values);
    Deliver(callback, response);
    if (IsSuccess(response)) RefreshComponents();
    return;
  }

  if (name == "room_dimensions" || name == "second_bar_info") {
    const bool room = name == "room_dimensions";
    if (mock) {
      bool delivered = false;
      agent->Invoke("room_dimensions_internal", values, [&](std::shared_ptr<Response> response) {
        delivered = true;
        Deliver(callback, std::move(response));
      });
      if (!delivered) Deliver(callback, Refusal("ErrorTransport", "The configuration agent gave no answer."));
      return;
    }
    if (values.size() < (room ? 6u : 10u))
      return Deliver(callback, Refusal("ErrorUnknownArgument", kRoomValuesShort));
    // The device knows only the whole record: the other half is read back.
    const auto current = Exchange("room_dimensions_internal", {});
    const auto& r = current->roomDimensions;
    std::vector<int> record;
    if (room) {
      record.assign(values.begin(), values.begin() + 6);
      record.insert(record.end(),
                    {r.bar1_x, r.bar1_y, r.bar1_z, static_cast<int>(r.bar1_to_bar0_orientation)});
    } else {
      record = {r.x_limit_left, r.x_limit_right, r.y_limit_near, r.y_limit_far, r.z_limit_down, r.z_limit_up};
      record.insert(record.end(), values.begin() + 6, values.begin() + 10);
    }
    return Deliver(callback, Exchange("room_dimensions_internal", record));
  }

  if (Contains(name, "identify_") && !Contains(name, "led")) {
    const char last = name.empty() ? '\0' : name.back();
    bool present = false;
    if (last >= '0' && last <= '9') {
      const std::size_t index = static_cast<std::size_t>(last - '0');
      const bool bars = Contains(name, "bar");
      std::size_t count = 0;
      for (const auto& component : GetComponents()) {
        if ((component.first == PT::ZEPAudioBar) == bars) ++count;
      }
      present = index < count;
    }
    if (!present) return Deliver(callback, Refusal("ErrorOutOfRange", kNoComponent));
  }

  const auto response = Exchange(name, values);
  Deliver(callback, response);
}

}  // namespace bexlon

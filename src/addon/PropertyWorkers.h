// The property read and write of the device wrapper: GetPropertyWorker
// (get) and SetPropertyWorker (set, setSystemUsbSpeed), and the conversion
// of a device answer into its JavaScript value.
//
// Threading: as DevicePromiseWorker.h; ConvertResponse runs on the
// JavaScript thread.
#pragma once

#include <napi.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DevicePromiseWorker.h"

namespace bexlon::addon {

class GetPropertyWorker : public DevicePromiseWorker {
 public:
  GetPropertyWorker(Napi::Env env, std::shared_ptr<Device> device, std::shared_ptr<PendingRequests> pending,
                    std::string name);

 private:
  void DoExecute() override;
  void OnResult(Napi::Env env) override;

  std::string name_;
};

class SetPropertyWorker : public DevicePromiseWorker {
 public:
  // An integer write.
  SetPropertyWorker(Napi::Env env, std::shared_ptr<Device> device, std::shared_ptr<PendingRequests> pending,
                    std::string name, std::int32_t value);
  // A write of several integers.
  SetPropertyWorker(Napi::Env env, std::shared_ptr<Device> device, std::shared_ptr<PendingRequests> pending,
                    std::string name, std::vector<std::int32_t> values);
  // A string write (the device turns the text into values).
  SetPropertyWorker(Napi::Env env, std::shared_ptr<Device> device, std::shared_ptr<PendingRequests> pending,
                    std::string name, std::string text);
  // A write refused before anything is asked of the device: its promise
  // rejects with `refusal`.
  SetPropertyWorker(Napi::Env env, std::shared_ptr<Device> device, std::shared_ptr<PendingRequests> pending,
                    std::string name, ResponsePtr refusal);

 private:
  void DoExecute() override;
  void OnResult(Napi::Env env) override;

  std::string name_;
  bool isString_ = false;
  bool isArray_ = false;
  std::int32_t value_ = 0;
  std::string text_;
  std::vector<std::int32_t> values_;
  ResponsePtr refusal_;
};

// The value a successful read of `name` resolves with; false (and nothing
// in `result`) for a payload kind without a conversion.
bool ConvertResponse(Napi::Env env, const std::string& name, const device::command::Response& response,
                     Napi::Value& result);

// The values a Date with the time value `milliseconds` is written as to
// `name`: "real_time_clock" takes the six UTC fields year, month (1 to 12),
// day, hour, minute and second; every other name the eight bytes of the
// time value, most significant first.
std::vector<std::int32_t> DateValues(const std::string& name, double milliseconds);

}  // namespace bexlon::addon

/*
 * Loads the ONNX Runtime shared library through its C API on first request and builds single-input
 * sessions whose input and first output are checked before any run. EngineLoader::runtime caches
 * one OnnxRuntime, which owns the library handle, its API table and the environment. Every OrtPlan
 * holds a shared_ptr to that runtime, so the library and environment outlive each session built on
 * them. Engine calls return OrtStatus pointers that take_error turns into text, and all_of chains
 * such calls until the first failure.
 */
#include "inference/onnx_runtime.h"

#include <onnxruntime_c_api.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace kvx::inference {

// Members are destroyed after the destructor body, so ReleaseEnv still runs through an API table
// whose library is loaded. Copying is deleted because two copies would release the same
// environment.
class OnnxRuntime {
 public:
  OnnxRuntime(std::unique_ptr<platform::DynamicLibrary> library, const OrtApi* api, OrtEnv* env)
      : library_(std::move(library)), api_(api), env_(env) {}
  ~OnnxRuntime() { api_->ReleaseEnv(env_); }
  OnnxRuntime(const OnnxRuntime&) = delete;
  OnnxRuntime& operator=(const OnnxRuntime&) = delete;

  const OrtApi& api() const { return *api_; }
  OrtEnv* env() const { return env_; }

 private:
  std::unique_ptr<platform::DynamicLibrary> library_;
  const OrtApi* api_;
  OrtEnv* env_;
};

namespace {

// The engine's own messages go nowhere.
void silent_logger(void*, OrtLoggingLevel, const char*, const char*, const char*, const char*) {}

// The status's message, releasing the status; empty for success.
std::string take_error(const OrtApi& api, OrtStatus* status) {
  if (status == nullptr) return {};
  std::string text = api.GetErrorMessage(status);
  api.ReleaseStatus(status);
  // An error status with an empty message still yields non-empty text, because callers take empty
  // text to mean success.
  return text.empty() ? "engine error" : text;
}

// Runs the calls in order, stopping at the first that fails; its message is the error.
template <class... Calls>
Status all_of(const OrtApi& api, Calls... calls) {
  std::string error;
  ((error.empty() ? (void)(error = take_error(api, calls())) : (void)0), ...);
  if (!error.empty()) return fail(std::move(error));
  return {};
}

struct TensorType {
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<std::int64_t> dims;
};

// The tensor type of an input or output; nothing when it is no tensor.
Result<std::optional<TensorType>> tensor_type(const OrtApi& api, OrtTypeInfo* info) {
  // Ownership is taken at once, so info is released on every return below, including the
  // non-tensor and failure paths.
  std::unique_ptr<OrtTypeInfo, void (*)(OrtTypeInfo*)> owned(info, api.ReleaseTypeInfo);
  ONNXType kind = ONNX_TYPE_UNKNOWN;
  if (auto e = take_error(api, api.GetOnnxTypeFromTypeInfo(info, &kind)); !e.empty()) return fail(e);
  if (kind != ONNX_TYPE_TENSOR) return std::optional<TensorType>{};
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  TensorType type;
  std::size_t rank = 0;
  if (auto e = take_error(api, api.CastTypeInfoToTensorInfo(info, &tensor)); !e.empty()) return fail(e);
  if (tensor == nullptr) return std::optional<TensorType>{};
  if (auto e = take_error(api, api.GetTensorElementType(tensor, &type.element)); !e.empty()) return fail(e);
  if (auto e = take_error(api, api.GetDimensionsCount(tensor, &rank)); !e.empty()) return fail(e);
  // dims is sized to the rank before GetDimensions fills it; a rank-0 tensor leaves it empty.
  type.dims.resize(rank);
  if (auto e = take_error(api, api.GetDimensions(tensor, type.dims.data(), rank)); !e.empty()) return fail(e);
  return std::optional<TensorType>{std::move(type)};
}

// A free dimension (-1 or symbolic) accepts any size.
bool accepts_window(const TensorType& type) {
  // For example, dims {-1, 20, 10} is accepted because the -1 fails the >= 0 test and is skipped,
  // while {1, 20, 5} is refused; the rank and the float element type must match exactly.
  constexpr std::array<std::int64_t, 3> shape{1, kWindowSamples, kRowValues};
  if (type.element != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || type.dims.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (type.dims[i] >= 0 && type.dims[i] != shape[i]) return false;
  }
  return true;
}

class OrtPlan final : public ModelPlan {
 public:
  OrtPlan(std::shared_ptr<OnnxRuntime> runtime, OrtSession* session, std::string input, std::string output,
          OrtMemoryInfo* memory)
      : runtime_(std::move(runtime)), session_(session), input_(std::move(input)), output_(std::move(output)),
        memory_(memory) {}
  ~OrtPlan() override {
    runtime_->api().ReleaseMemoryInfo(memory_);
    runtime_->api().ReleaseSession(session_);
  }
  OrtPlan(const OrtPlan&) = delete;
  OrtPlan& operator=(const OrtPlan&) = delete;

  // Wraps the caller's buffer as a (1, kWindowSamples, kRowValues) float tensor over the same
  // memory, runs the session for its one named output, and copies that output's floats out before
  // the output value is released.
  Result<std::vector<float>> run(std::span<const float, kInputValues> input) override {
    const OrtApi& api = runtime_->api();
    constexpr std::array<std::int64_t, 3> shape{1, kWindowSamples, kRowValues};
    OrtValue* tensor = nullptr;
    // The engine only reads the input; its interface takes a mutable pointer.
    auto* data = const_cast<float*>(input.data());
    if (auto e = take_error(api, api.CreateTensorWithDataAsOrtValue(memory_, data, input.size_bytes(), shape.data(),
                                                                    shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                                                    &tensor));
        !e.empty()) {
      return fail(e);
    }
    // The wrapper is made only after creation succeeded, so the failure path above has nothing to
    // release, and the tensor is released on every later return.
    std::unique_ptr<OrtValue, void (*)(OrtValue*)> owned_input(tensor, api.ReleaseValue);
    const char* input_name = input_.c_str();
    const char* output_name = output_.c_str();
    OrtValue* output = nullptr;
    if (auto e = take_error(api, api.Run(session_, nullptr, &input_name, &tensor, 1, &output_name, 1, &output));
        !e.empty()) {
      return fail(e);
    }
    std::unique_ptr<OrtValue, void (*)(OrtValue*)> owned_output(output, api.ReleaseValue);
    // read_floats copies the data while owned_output still holds the value, so the returned vector
    // outlives its release.
    return read_floats(api, output);
  }

 private:
  // The count is the product of the output's dimensions, so a (1, 4) output yields four floats. A
  // non-tensor or non-float output fails with kOutputTypeError.
  static Result<std::vector<float>> read_floats(const OrtApi& api, OrtValue* value) {
    ONNXType kind = ONNX_TYPE_UNKNOWN;
    if (auto e = take_error(api, api.GetValueType(value, &kind)); !e.empty()) return fail(e);
    if (kind != ONNX_TYPE_TENSOR) return fail(std::string(kOutputTypeError));
    OrtTensorTypeAndShapeInfo* info = nullptr;
    if (auto e = take_error(api, api.GetTensorTypeAndShape(value, &info)); !e.empty()) return fail(e);
    std::unique_ptr<OrtTensorTypeAndShapeInfo, void (*)(OrtTensorTypeAndShapeInfo*)> owned(
        info, api.ReleaseTensorTypeAndShapeInfo);
    ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    std::size_t count = 0;
    void* data = nullptr;
    if (auto done = all_of(
            api, [&] { return api.GetTensorElementType(info, &element); },
            [&] { return api.GetTensorShapeElementCount(info, &count); },
            [&] { return api.GetTensorMutableData(value, &data); });
        !done) {
      return fail(done.error());
    }
    if (element != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return fail(std::string(kOutputTypeError));
    const auto* first = static_cast<const float*>(data);
    return std::vector<float>(first, first + count);
  }

  std::shared_ptr<OnnxRuntime> runtime_;
  OrtSession* session_;
  std::string input_;
  std::string output_;
  OrtMemoryInfo* memory_;
};

// The engine allocates the first input's or output's name with the default allocator. The text is
// copied into a std::string before that allocation is freed. A failure to free is dropped, because
// the copy is already held.
Result<std::string> io_name(const OrtApi& api, OrtSession* session, bool input) {
  OrtAllocator* allocator = nullptr;
  char* name = nullptr;
  if (auto done = all_of(
          api, [&] { return api.GetAllocatorWithDefaultOptions(&allocator); },
          [&] {
            return input ? api.SessionGetInputName(session, 0, allocator, &name)
                         : api.SessionGetOutputName(session, 0, allocator, &name);
          });
      !done) {
    return fail(done.error());
  }
  std::string text = name;
  (void)take_error(api, api.AllocatorFree(allocator, name));
  return text;
}

}  // namespace

// Later calls return the cached runtime. A failure caches nothing, so the next call tries to open
// the library again.
Result<std::shared_ptr<OnnxRuntime>> EngineLoader::runtime() {
  if (runtime_) return runtime_;
  auto library = library_.loader.open(library_.path);
  if (!library) return fail("onnx runtime", library.error());
  using GetApiBase = const OrtApiBase* (*)();
  auto* get_api_base = reinterpret_cast<GetApiBase>((*library)->symbol("OrtGetApiBase"));
  if (get_api_base == nullptr) return fail("onnx runtime", "no OrtGetApiBase");
  // GetApi gives null when the library lacks the API version this code was compiled against; the
  // library's own version string then goes into the message.
  const OrtApi* api = get_api_base()->GetApi(ORT_API_VERSION);
  if (api == nullptr) {
    return fail("onnx runtime", "API version " + std::to_string(ORT_API_VERSION) + " not supported by " +
                                    get_api_base()->GetVersionString());
  }
  OrtEnv* env = nullptr;
  if (auto done = all_of(
          *api, [&] { return api->CreateEnvWithCustomLogger(silent_logger, nullptr, ORT_LOGGING_LEVEL_FATAL, "kvx", &env); },
          [&] { return api->DisableTelemetryEvents(env); });
      !done) {
    // No OnnxRuntime owns env yet. If the environment was created but telemetry could not be
    // disabled, it is released here.
    if (env != nullptr) api->ReleaseEnv(env);
    return fail("onnx runtime", done.error());
  }
  // The library handle moves into the runtime together with api and env, so the API table stays
  // loaded as long as any holder of the shared_ptr.
  runtime_ = std::make_shared<OnnxRuntime>(std::move(*library), api, env);
  return runtime_;
}

// Each engine object is wrapped as soon as it exists, so early returns release it. The session
// leaves owned_session only when the OrtPlan takes it.
Result<std::unique_ptr<ModelPlan>> create_plan(const std::shared_ptr<OnnxRuntime>& runtime, std::string_view model) {
  const OrtApi& api = runtime->api();
  OrtSessionOptions* options = nullptr;
  if (auto e = take_error(api, api.CreateSessionOptions(&options)); !e.empty()) return fail(e);
  std::unique_ptr<OrtSessionOptions, void (*)(OrtSessionOptions*)> owned_options(options, api.ReleaseSessionOptions);
  if (auto done = all_of(
          api, [&] { return api.SetIntraOpNumThreads(options, 1); },
          [&] { return api.SetInterOpNumThreads(options, 1); },
          [&] { return api.AddSessionConfigEntry(options, "session.intra_op.allow_spinning", "0"); },
          [&] { return api.AddSessionConfigEntry(options, "session.inter_op.allow_spinning", "0"); },
          [&] { return api.DisableCpuMemArena(options); },
          [&] { return api.SetSessionExecutionMode(options, ORT_SEQUENTIAL); },
          [&] { return api.SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL); },
          [&] { return api.SetSessionLogSeverityLevel(options, ORT_LOGGING_LEVEL_FATAL); });
      !done) {
    return fail(done.error());
  }

  OrtSession* session = nullptr;
  if (auto e = take_error(api, api.CreateSessionFromArray(runtime->env(), model.data(), model.size(), options, &session));
      !e.empty()) {
    return fail(e);
  }
  std::unique_ptr<OrtSession, void (*)(OrtSession*)> owned_session(session, api.ReleaseSession);

  std::size_t inputs = 0;
  std::size_t outputs = 0;
  if (auto done = all_of(
          api, [&] { return api.SessionGetInputCount(session, &inputs); },
          [&] { return api.SessionGetOutputCount(session, &outputs); });
      !done) {
    return fail(done.error());
  }
  // Exactly one input is required because run passes one tensor. There may be several outputs, but
  // only the first is checked and read.
  if (inputs != 1) return fail(std::string(kInputShapeError));
  OrtTypeInfo* info = nullptr;
  if (auto e = take_error(api, api.SessionGetInputTypeInfo(session, 0, &info)); !e.empty()) return fail(e);
  auto input_type = tensor_type(api, info);
  if (!input_type) return fail(input_type.error());
  if (!*input_type || !accepts_window(**input_type)) return fail(std::string(kInputShapeError));
  if (outputs == 0) return fail(std::string(kOutputTypeError));
  // tensor_type released the input's info, so the same variable is reused for the output's type
  // info.
  if (auto e = take_error(api, api.SessionGetOutputTypeInfo(session, 0, &info)); !e.empty()) return fail(e);
  auto output_type = tensor_type(api, info);
  if (!output_type) return fail(output_type.error());
  if (!*output_type || (*output_type)->element != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return fail(std::string(kOutputTypeError));
  }

  auto input_name = io_name(api, session, true);
  if (!input_name) return fail(input_name.error());
  auto output_name = io_name(api, session, false);
  if (!output_name) return fail(output_name.error());
  OrtMemoryInfo* memory = nullptr;
  // This memory info tells the engine that run's input buffer is plain CPU memory. If creating it
  // fails, owned_session still releases the session.
  if (auto e = take_error(api, api.CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &memory)); !e.empty()) {
    return fail(e);
  }
  return std::make_unique<OrtPlan>(runtime, owned_session.release(), std::move(*input_name), std::move(*output_name),
                                   memory);
}

}  // namespace kvx::inference

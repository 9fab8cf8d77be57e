// Layer types used only by the Python tests, so the engine can be tested before and beside the
// real layers. Loaded as the module `varnu_test_layers`; register() adds the types.

#include <Python.h>

#include <charconv>
#include <chrono>
#include <stdexcept>
#include <string>

#include "../../cpp/gpu_test_util.hpp"
#include "gpu_devices.hpp"
#include "layer.hpp"
#include "registry.hpp"
#include "zarr.hpp"

namespace {

using namespace varnu;
using Json = params::Json;

// The fallback covers an absent key alone: a key that is present is converted as it stands,
// whatever it holds.
float number(const Json& params, const char* key, float fallback) {
  auto it = params.find(key);
  return it == params.end() ? fallback : it->get<float>();
}

// A solid rectangle in output pixels (origin top left), colour as straight RGBA in 0..1.
class TestSolidRectLayer final : public PreparedAndDraw {
 public:
  // Clones the view because draw_raster_gpu reads its width and height after construction. With no
  // corner keys the rectangle covers the whole output: on an 800 x 600 view it runs from (0, 0) to
  // (800, 600).
  TestSolidRectLayer(const Json& p, const ViewParams& view) : view_(view.clone()) {
    x0_ = number(p, "x0", 0);
    y0_ = number(p, "y0", 0);
    x1_ = number(p, "x1", float(view.width));
    y1_ = number(p, "y1", float(view.height));
    color_ = docread::read<std::array<float, 4>>(p.value("color", Json::array({1.0, 0.0, 0.0, 1.0})));
  }

  runtime::Task<PrepareResult> prepare(const GpuContext*) override { co_return PrepareResult::Complete; }

  // SVG takes a corner and a size where the parameters give two corners, so x0 = 10 and x1 = 60
  // become x = 10 and width = 50.
  runtime::Task<void> draw_svg(two::SvgContext& svg) override {
    two::Rect rect;
    rect.x = x0_;
    rect.y = y0_;
    rect.width = x1_ - x0_;
    rect.height = y1_ - y0_;
    // The casts drop the fraction: a channel of 0.5 gives 127.5 and is written as 127. Channels
    // must lie in 0..1 to fit a byte. Alpha has no place in Rgb and goes to fill_opacity instead.
    rect.fill = two::TwoColor(two::TwoColor::Rgb{uint8_t(color_[0] * 255), uint8_t(color_[1] * 255),
                                                 uint8_t(color_[2] * 255)});
    rect.fill_opacity = color_[3];
    rect.opacity = 1.0;
    std::vector<two::TwoElement> elements{two::TwoElement(rect)};
    two::update_svg(svg, elements);
    co_return;
  }

  // Builds the pipeline, uniform buffer and bind group anew on each call, replacing the ones held
  // in the members, then records a single draw into the caller's pass. Submitting that pass is
  // left to the caller.
  runtime::Task<void> draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) override {
    // No vertex buffer is used: the vertex index 0 to 3 picks a corner of the unit square, and
    // mix() stretches it between the two pixel corners. Clip space runs from -1 to 1 with y
    // upwards, hence the flipped y: on a 200 x 100 output, pixel (50, 25) becomes (-0.5, 0.5).
    static const char* kShader = R"(
struct U { rect: vec4<f32>, color: vec4<f32>, size: vec4<f32> };
@group(0) @binding(0) var<uniform> u: U;
@vertex fn vs(@builtin(vertex_index) v: u32) -> @builtin(position) vec4<f32> {
  var corners = array<vec2<f32>, 4>(vec2<f32>(0.0, 0.0), vec2<f32>(1.0, 0.0), vec2<f32>(0.0, 1.0), vec2<f32>(1.0, 1.0));
  let c = corners[v];
  let px = mix(u.rect.xy, u.rect.zw, c);
  return vec4<f32>(px.x / u.size.x * 2.0 - 1.0, 1.0 - px.y / u.size.y * 2.0, 0.0, 1.0);
}
@fragment fn fs() -> @location(0) vec4<f32> { return u.color; }
)";
    wgpu::BlendState blend{};
    // The shader returns straight colour, so blending multiplies it by alpha here. The alpha
    // channel uses One instead, or alpha would be multiplied by itself: 0.5 drawn over 0.5 gives
    // 0.5 + 0.5 x 0.5 = 0.75.
    blend.color = {wgpu::BlendOperation::Add, wgpu::BlendFactor::SrcAlpha, wgpu::BlendFactor::OneMinusSrcAlpha};
    blend.alpha = {wgpu::BlendOperation::Add, wgpu::BlendFactor::One, wgpu::BlendFactor::OneMinusSrcAlpha};
    // The format has to equal that of the pass's colour attachment, or the pipeline cannot be used
    // in it. The strip topology turns the four corners, in the shader's order, into two triangles.
    pipeline_ = testing::render_pipeline(ctx, testing::shader(ctx, kShader), wgpu::TextureFormat::RGBA8Unorm,
                                         wgpu::PrimitiveTopology::TriangleStrip, &blend);
    // Must match the shader's struct U float for float: rect, color, then size, whose last two
    // floats are padding to fill the vec4. That makes three vec4s, 48 bytes.
    float data[12] = {x0_, y0_, x1_, y1_, color_[0], color_[1], color_[2], color_[3],
                      float(view_.width), float(view_.height), 0, 0};
    wgpu::BufferDescriptor bd{};
    bd.size = sizeof data;
    bd.usage = wgpu::BufferUsage::Uniform | wgpu::BufferUsage::CopyDst;
    uniforms_ = ctx.device.CreateBuffer(&bd);
    // WriteBuffer copies the array during the call, so the local may go out of scope before the
    // pass is submitted.
    ctx.queue.WriteBuffer(uniforms_, 0, data, sizeof data);
    wgpu::BindGroupEntry entry{};
    entry.binding = 0;
    entry.buffer = uniforms_;
    entry.size = sizeof data;
    wgpu::BindGroupDescriptor bgd{};
    // Taking the layout from the pipeline keeps the bind group compatible with the binding that
    // the shader declares.
    bgd.layout = pipeline_.GetBindGroupLayout(0);
    bgd.entryCount = 1;
    bgd.entries = &entry;
    bind_group_ = ctx.device.CreateBindGroup(&bgd);
    pass.SetPipeline(pipeline_);
    pass.SetBindGroup(0, bind_group_);
    pass.Draw(4);
    co_return;
  }

 private:
  ViewParams view_;
  float x0_, y0_, x1_, y1_;
  std::array<float, 4> color_{};
  wgpu::RenderPipeline pipeline_;
  wgpu::Buffer uniforms_;
  wgpu::BindGroup bind_group_;
};

// Prepares with a chosen outcome: "complete", "incomplete", "fail", "gpu_error" (asks its device
// for a texture past the device's limit: a validation error), "lose_device" (destroys its device),
// or waits `sleep_ms` first.
// With `store` and `key`, reads that value and later writes it into the SVG as a text label.
// `data_bytes` counts towards its request's data as if loaded; `draw_sleep_ms` waits in the draw,
// `draw_busy_ms` keeps its lane's thread busy there, as a draw of much data does.
class TestBehaviourLayer final : public PreparedAndDraw {
 public:
  // Every key is optional. `key` and `ranges` have an effect only together with `store`, since
  // prepare reads nothing while store_ is empty.
  TestBehaviourLayer(const Json& p, const ViewParams& view) : view_(view.clone()) {
    outcome_ = p.value("outcome", std::string("complete"));
    sleep_ms_ = p.value("sleep_ms", 0);
    data_bytes_ = p.value("data_bytes", size_t(0));
    draw_sleep_ms_ = p.value("draw_sleep_ms", 0);
    draw_busy_ms_ = p.value("draw_busy_ms", 0);
    if (p.contains("store")) store_ = view_.get_store(p.at("store").get<std::string>());
    key_ = p.value("key", std::string());
    // [[offset, length], ...]; an offset of null asks for the last `length` bytes.
    if (p.contains("ranges")) {
      // For example, [[0, 4], [null, 8]] asks for two pieces: 4 bytes from offset 0, and the last
      // 8 bytes of the value.
      for (const auto& element : p.at("ranges")) {
        Json storage;
        const Json& r = docread::as_array(element, storage);
        if (r.at(0).is_null()) ranges_.push_back(zarrlib::ByteRange::last(r.at(1).get<uint64_t>()));
        else ranges_.push_back(zarrlib::ByteRange::range(r.at(0).get<uint64_t>(), r.at(1).get<uint64_t>()));
      }
    }
    // A further outcome, "construct_fail", fails here, before there is a layer to prepare. An
    // outcome that neither this constructor nor prepare recognises ends as complete.
    if (outcome_ == "construct_fail") throw std::runtime_error("TestBehaviourLayer refused its parameters");
  }

  // The steps run in a fixed order: device faults, sleep, store read, data count, then the chosen
  // outcome. Without a GPU context the two device outcomes do nothing. With one, they still return
  // Complete: the trouble is left to surface through the device, not through this task's result.
  runtime::Task<PrepareResult> prepare(const GpuContext* ctx) override {
    if (ctx != nullptr && outcome_ == "gpu_error") {
      wgpu::TextureDescriptor desc{};
      // One texel wider than the limit, so a limit of 8192 asks for 8193; the other two dimensions
      // stay at 1.
      desc.size = {ctx->max_texture_dimension_2d + 1, 1, 1};
      desc.format = wgpu::TextureFormat::RGBA8Unorm;
      desc.usage = wgpu::TextureUsage::TextureBinding;
      ctx->device.CreateTexture(&desc);
    }
    if (ctx != nullptr && outcome_ == "lose_device") ctx->device.Destroy();
    if (sleep_ms_ > 0) {
      // Awaiting the timer suspends this coroutine and leaves the thread free for other work. The
      // wait comes before the store read, so it does not use up that read's time limit.
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(sleep_ms_));
      co_await timer.async_wait(asio::use_awaitable);
    }
    // An empty `ranges` list counts as none given and reads the whole value. A missing value
    // becomes the text "<absent>", whereas a value of zero bytes leaves fetched_ empty, so no
    // label is drawn. A timeout returns at once, skipping the data count and the "fail" outcome
    // below.
    if (store_ && ranges_.empty()) {
      try {
        auto bytes = co_await runtime::with_timeout(store_->get(key_), view_.load_timeout());
        fetched_ = bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<absent>");
      } catch (const runtime::TimedOut&) {
        co_return PrepareResult::Incomplete;  // as real layers treat a load past its time limit
      }
    } else if (store_) {
      // Here a timeout is reported per range as "<not ready>" in the label and does not turn the
      // result into Incomplete.
      auto results = co_await store_->get_partial_many(key_, ranges_);
      for (const auto& r : results) {
        // Each range ends with a bar, the last one too, so pieces stay apart and an empty one
        // still shows: "abcd" followed by a missing piece reads "abcd|<absent>|".
        if (const auto* bytes = std::get_if<zarr::Bytes>(&r)) fetched_ += std::string(bytes->begin(), bytes->end());
        else if (const auto* e = std::get_if<std::exception_ptr>(&r)) fetched_ += zarr::is_timed_out_storage_error(*e) ? "<not ready>" : "<error>";
        else fetched_ += "<absent>";
        fetched_ += "|";
      }
    }
    // Counted before the "fail" check, so a layer that fails in this way has already added its
    // bytes to the request.
    runtime::count_data_bytes(data_bytes_);
    if (outcome_ == "fail") throw std::runtime_error("TestBehaviourLayer failed in prepare");
    co_return outcome_ == "incomplete" ? PrepareResult::Incomplete : PrepareResult::Complete;
  }

  runtime::Task<void> draw_svg(two::SvgContext& svg) override {
    if (!fetched_.empty()) {
      two::TwoText text;
      text.text = fetched_;
      std::vector<two::TwoElement> elements{two::TwoElement(two::Text{text})};
      two::update_svg(svg, elements);
    }
    co_return;
  }

  // Draws nothing and only takes time: the loop holds the thread first, then the timer gives it up
  // while waiting. The co_await makes this a coroutine even when that branch is not taken, so it
  // needs no co_return.
  runtime::Task<void> draw_raster_gpu(const GpuContext&, wgpu::RenderPassEncoder&) override {
    const auto busy_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(draw_busy_ms_);
    while (std::chrono::steady_clock::now() < busy_until) {
    }
    if (draw_sleep_ms_ > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(draw_sleep_ms_));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

 private:
  ViewParams view_;
  std::string outcome_;
  int sleep_ms_ = 0;
  size_t data_bytes_ = 0;
  int draw_sleep_ms_ = 0;
  int draw_busy_ms_ = 0;
  StoreHandle store_;
  std::string key_;
  std::vector<zarrlib::ByteRange> ranges_;
  std::string fetched_;
};

// Answers picks and brushes with what it was handed, so tests can see it. Parameters:
// "layer_id"; "pick" and "brush" (answer at all, default true); "outcome" of prepare
// ("complete" or "incomplete"); "fail" ("pick" or "brush": throw there).
// Pick info: "data" ("x,y" or "none") and "screen" ("x,y"). Brush info: "mode", "units"
// ("x_units,y_units"), "vertices" (count or "none"); element_info "x" and "y" of the data vertices.
class TestPickLayer final : public PreparedAndDraw {
 public:
  TestPickLayer(const Json& p, const ViewParams&) {
    layer_id_ = p.value("layer_id", std::string("pick_layer"));
    answers_pick_ = p.value("pick", true);
    answers_brush_ = p.value("brush", true);
    outcome_ = p.value("outcome", std::string("complete"));
    fail_ = p.value("fail", std::string());
  }

  runtime::Task<PrepareResult> prepare(const GpuContext*) override {
    co_return outcome_ == "incomplete" ? PrepareResult::Incomplete : PrepareResult::Complete;
  }
  runtime::Task<void> draw_svg(two::SvgContext&) override { co_return; }
  runtime::Task<void> draw_raster_gpu(const GpuContext&, wgpu::RenderPassEncoder&) override { co_return; }

  // The failure check comes first, so "fail": "pick" throws even when "pick" is false. Without a
  // data coordinate the answer is still given, with "data" as "none". A data coordinate has to
  // hold the TwoD alternative, as std::get throws on another one.
  std::optional<picking::LayerPickingResult> pick(const std::optional<DataCoord>& data_coord, float screen_x,
                                                  float screen_y) override {
    if (fail_ == "pick") throw std::runtime_error("TestPickLayer failed to pick");
    if (!answers_pick_) return std::nullopt;
    picking::LayerPickingResult result;
    result.layer_id = layer_id_;
    result.info["data"] = "none";
    if (data_coord) {
      const auto& p = std::get<DataCoord::TwoD>(data_coord->value);
      result.info["data"] = text(p.x) + "," + text(p.y);
    }
    result.info["screen"] = text(screen_x) + "," + text(screen_y);
    return result;
  }

  // Checks failure before refusal, as pick does.
  std::optional<brushing::LayerBrushingResult> brush(BrushParams params,
                                                     std::optional<std::vector<DataCoord>> data_vertices) override {
    if (fail_ == "brush") throw std::runtime_error("TestPickLayer failed to brush");
    if (!answers_brush_) return std::nullopt;
    brushing::LayerBrushingResult result;
    result.layer_id = layer_id_;
    result.info["mode"] = std::string(params::to_string(params.brush_mode));
    result.info["units"] = std::string(docread::enum_name(params.brush_units_mode_x)) + "," +
                           std::string(docread::enum_name(params.brush_units_mode_y));
    // An empty list of vertices gives "0", which tests can tell from "none" for no list at all.
    result.info["vertices"] = data_vertices ? std::to_string(data_vertices->size()) : "none";
    if (data_vertices) {
      auto& xs = result.element_info["x"];
      auto& ys = result.element_info["y"];
      // Both lists grow together, so entry i of "x" and entry i of "y" belong to the same vertex.
      for (const auto& v : *data_vertices) {
        const auto& p = std::get<DataCoord::TwoD>(v.value);
        xs.push_back(text(p.x));
        ys.push_back(text(p.y));
      }
    }
    return result;
  }

 private:
  // std::to_chars writes the shortest text that reads back as the same float, whatever the locale:
  // 2.0 gives "2" and 0.1f gives "0.1". Such text fits in 32 characters, which is why the error
  // code is ignored.
  static std::string text(float v) {
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    (void)ec;
    return std::string(buffer, end);
  }

  std::string layer_id_;
  bool answers_pick_ = true;
  bool answers_brush_ = true;
  std::string outcome_;
  std::string fail_;
};

// The registry is handed the addresses of these registrations, so they are namespace-scope objects
// that live as long as the process keeps the module loaded.
registry::LayerRegistration g_rect{
    "TestSolidRectLayer", [](Json&& p, const ViewParams& v) -> std::unique_ptr<PreparedAndDraw> {
      return std::make_unique<TestSolidRectLayer>(p, v);
    }};
registry::LayerRegistration g_behaviour{
    "TestBehaviourLayer", [](Json&& p, const ViewParams& v) -> std::unique_ptr<PreparedAndDraw> {
      return std::make_unique<TestBehaviourLayer>(p, v);
    }};

registry::LayerRegistration g_pick{
    "TestPickLayer", [](Json&& p, const ViewParams& v) -> std::unique_ptr<PreparedAndDraw> {
      return std::make_unique<TestPickLayer>(p, v);
    }};

// Looking each name up first makes a repeated call harmless. The rectangle's name stands for the
// behaviour layer too, so those two must be submitted together; the pick layer has its own check.
PyObject* register_layers(PyObject*, PyObject*) {
  if (registry::find("TestSolidRectLayer") == nullptr) {
    registry::submit(&g_rect);
    registry::submit(&g_behaviour);
  }
  if (registry::find("TestPickLayer") == nullptr) registry::submit(&g_pick);
  Py_RETURN_NONE;
}

// What the process's pool of GPU devices has done: {"made", "lent", "dropped", "released", "idle"}.
PyObject* gpu_devices_py(PyObject*, PyObject*) {
  const GpuDevicePool::Counts counts = gpu_devices().counts();
  // The "n" format reads a Py_ssize_t from the variable arguments, where nothing is converted, so
  // each count needs its cast.
  return Py_BuildValue("{s:n,s:n,s:n,s:n,s:n}", "made", Py_ssize_t(counts.made), "lent", Py_ssize_t(counts.lent),
                       "dropped", Py_ssize_t(counts.dropped), "released", Py_ssize_t(counts.released), "idle",
                       Py_ssize_t(counts.idle));
}

// Python takes the text before "--" as the function's signature for help() and inspect. The null
// entry ends the table.
PyMethodDef methods[] = {{"register", register_layers, METH_NOARGS, "register()\n--\n\n"},
                         {"gpu_devices", gpu_devices_py, METH_NOARGS, "gpu_devices()\n--\n\n"},
                         {nullptr, nullptr, 0, nullptr}};
// From Python 3.13 on, this slot tells a free-threaded interpreter that the module runs without
// the GIL; without it, importing the module would switch the GIL back on.
PyModuleDef_Slot slots[] = {
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr}};
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "varnu_test_layers", "", 0, methods, slots, nullptr, nullptr, nullptr};

}  // namespace

// Returns the definition and leaves creating the module to the import system (multi-phase
// initialisation). The name after PyInit_ must equal the module's name, or the import does not
// find this function.
PyMODINIT_FUNC PyInit_varnu_test_layers(void) { return PyModuleDef_Init(&module_def); }

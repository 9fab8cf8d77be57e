// The floor of the scatter benchmark: the least work a WebGPU renderer does to draw N points of
// radius 2 px with categorical colours into 1024x1024 straight-alpha RGBA on this device, with
// the same instanced draw as the point layer: positions as two R32Float data textures and the
// codes as an R8Uint data texture (rows as wide as the device allows), a palette texture, one
// instanced 4-vertex strip per point with the point layer's circle coverage and blending, the
// un-premultiply pass, one copy into a read-back buffer and one copy out of it. Pipelines are
// built once on a warm device; each repetition adds the creation and release of one device, the
// cost every request pays.
//
// It runs as a server so that bench_scatter.py can interleave it with the other renderers:
//   bench_scatter_floor POSITIONS N_MAX [VARIANT]
// POSITIONS holds N_MAX float32 x values, N_MAX float32 y values and N_MAX uint8 codes (native
// byte order). VARIANT (0-3: bit 0 colour per vertex, bit 1 positions in vertex buffers) skips the
// start-up trial and draws that way, for profiling one render at a time. Each line "N" on stdin answers one line on stdout:
//   "floor N=<n> device_ms=<t> draw_ms=<t> total_ms=<t> mean_alpha=<a>"
// "variant" on stdin answers which way of drawing was found fastest at start-up.
// "cold N" answers the same for a render drawn on the newly created device with pipelines made
// for it, as a request of the library draws.
// "service N CLIENTS COUNT [premultiplied]" is a service's floor: CLIENTS threads, each with a
// warm device of its own, draw COUNT renders of N points between them as fast as they can (with
// "premultiplied", without the un-premultiply pass: the draw and its read-back alone). It answers
//   "service N=<n> clients=<c> premultiplied=<0|1> cpu_ms=<t> rate=<r> bound=<b>"
// with the CPU time of one render drawn alone (the mean of 20), the renders a second the clients
// got, and the machine's bound: its processors over that CPU time.

#include <webgpu/webgpu_cpp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "gpu_context.hpp"
#include "layers/kit/gpu.hpp"
#include "shader_modules.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kSize = 1024;

// The Tableau10 palette, as the point layer's categorical mode samples it.
constexpr std::array<uint32_t, 10> kPalette{0x4e79a7, 0xf28e2c, 0xe15759, 0x76b7b2, 0x59a14f,
                                            0xedc949, 0xaf7aa1, 0xff9da7, 0x9c755f, 0xbab0ab};

// Two ways to find a point's colour (per fragment, as the point layer's shader does, or once per
// vertex, passed on flat) and two ways to fetch its position (data textures, as the point layer
// does, or per-instance vertex buffers). The fastest of the four is the floor.
// Every data texture's rows are ROW texels wide (defined before this text), and the palette holds
// PALETTE colours: divisions by constants, not by a texture's size.
constexpr const char* kShaderHead = R"(
@group(0) @binding(2) var codes: texture_2d<u32>;
@group(0) @binding(3) var palette: texture_2d<f32>;

const RADIUS: f32 = 2.0;
const SIZE: f32 = 1024.0;

fn color_of(i: u32) -> vec3<f32> {
  let code = textureLoad(codes, vec2<u32>(i % ROW, i / ROW), 0).x;
  return textureLoad(palette, vec2<u32>(code % PALETTE, 0u), 0).rgb;
}
)";

// The vertex stage's output, with the colour only when it finds it.
constexpr const char* kOutput = R"(
struct VSOut {
  @builtin(position) position: vec4<f32>,
  @location(0) corner: vec2<f32>,
  @location(1) @interpolate(flat, either) instance: u32,
)";
constexpr const char* kOutputColour = R"(
  @location(2) @interpolate(flat, either) color: vec3<f32>,
)";

// Positions from two data textures, as the point layer reads them ...
constexpr const char* kPositionsFromTextures = R"(
@group(0) @binding(0) var xs: texture_2d<f32>;
@group(0) @binding(1) var ys: texture_2d<f32>;

@vertex
fn vs_main(@builtin(vertex_index) v: u32, @builtin(instance_index) i: u32) -> VSOut {
  let texel = vec2<u32>(i % ROW, i / ROW);
  let p = vec2<f32>(textureLoad(xs, texel, 0).x, textureLoad(ys, texel, 0).x) * 2.0 - 1.0;
)";

// ... or from two per-instance vertex buffers.
constexpr const char* kPositionsFromBuffers = R"(
@vertex
fn vs_main(@builtin(vertex_index) v: u32, @builtin(instance_index) i: u32, @location(0) x: f32,
           @location(1) y: f32) -> VSOut {
  let p = vec2<f32>(x, y) * 2.0 - 1.0;
)";

constexpr const char* kCorner = R"(
  let corner = vec2<f32>(f32(v & 1u), f32((v >> 1u) & 1u)) * 2.0 - 1.0;  // the strip's corners
  var out: VSOut;
  out.position = vec4<f32>(p + corner * (RADIUS * 2.0 / SIZE), 0.0, 1.0);
  out.corner = corner;
  out.instance = i;
)";

constexpr const char* kVertexColour = R"(
  out.color = color_of(i);
  return out;
}
@fragment
fn fs_main(in: VSOut) -> @location(0) vec4<f32> {
  let coverage = clamp(RADIUS - length(in.corner) * RADIUS + 0.475, 0.0, 1.0);
  if (coverage < 0.001) {
    discard;
  }
  return vec4<f32>(in.color, coverage);
}
)";

constexpr const char* kFragmentColour = R"(
  return out;
}
@fragment
fn fs_main(in: VSOut) -> @location(0) vec4<f32> {
  let coverage = clamp(RADIUS - length(in.corner) * RADIUS + 0.475, 0.0, 1.0);
  if (coverage < 0.001) {
    discard;
  }
  return vec4<f32>(color_of(in.instance), coverage);
}
)";

constexpr const char* kUnpremultiply = R"(
@group(0) @binding(0) var src_tex: texture_2d<f32>;
@vertex
fn vs_main(@builtin(vertex_index) v: u32) -> @builtin(position) vec4<f32> {
  let p = array<vec2<f32>, 3>(vec2<f32>(-1.0, -1.0), vec2<f32>(3.0, -1.0), vec2<f32>(-1.0, 3.0));
  return vec4<f32>(p[v], 0.0, 1.0);
}
@fragment
fn fs_main(@builtin(position) pos: vec4<f32>) -> @location(0) vec4<f32> {
  let c = textureLoad(src_tex, vec2<i32>(i32(pos.x), i32(pos.y)), 0);
  if (c.a > 0.0) {
    return vec4<f32>(c.rgb / c.a, c.a);
  }
  return c;
}
)";

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

wgpu::Texture upload(const varnu::GpuContext& ctx, wgpu::TextureFormat format, const void* values, uint32_t texel_bytes,
                     uint32_t n) {
  const uint32_t width = ctx.max_texture_dimension_2d;  // the shader's ROW
  const uint32_t full = n / width, rest = n % width;
  wgpu::TextureDescriptor desc{};
  desc.size = {width, std::max<uint32_t>(full + (rest > 0 ? 1 : 0), 1), 1};
  desc.format = format;
  desc.usage = wgpu::TextureUsage::TextureBinding | wgpu::TextureUsage::CopyDst;
  wgpu::Texture texture = ctx.device.CreateTexture(&desc);
  const auto* bytes = static_cast<const uint8_t*>(values);
  wgpu::TexelCopyBufferLayout layout{};
  layout.bytesPerRow = width * texel_bytes;
  layout.rowsPerImage = full;
  wgpu::TexelCopyTextureInfo dst{};
  dst.texture = texture;
  if (full > 0) {
    wgpu::Extent3D extent{width, full, 1};
    ctx.queue.WriteTexture(&dst, bytes, size_t(width) * full * texel_bytes, &layout, &extent);
  }
  if (rest > 0) {
    dst.origin = {0, full, 0};
    layout.bytesPerRow = rest * texel_bytes;
    layout.rowsPerImage = 1;
    wgpu::Extent3D extent{rest, 1, 1};
    ctx.queue.WriteTexture(&dst, bytes + size_t(width) * full * texel_bytes, size_t(rest) * texel_bytes, &layout,
                           &extent);
  }
  return texture;
}

// Texture bindings `first`, `first` + 1, ... of the given sample types.
std::vector<wgpu::BindGroupLayoutEntry> layout_of(std::vector<wgpu::TextureSampleType> types,
                                                  wgpu::ShaderStage visibility, uint32_t first = 0) {
  std::vector<wgpu::BindGroupLayoutEntry> entries(types.size());
  for (uint32_t b = 0; b < types.size(); ++b) {
    entries[b].binding = first + b;
    entries[b].visibility = visibility;
    entries[b].texture.sampleType = types[b];
    entries[b].texture.viewDimension = wgpu::TextureViewDimension::e2D;
  }
  return entries;
}

varnu::PipelineWithLayout<wgpu::RenderPipeline> pipeline_of(const varnu::GpuContext& ctx, const std::string& code,
                                                            const std::vector<wgpu::BindGroupLayoutEntry>& layout,
                                                            wgpu::PrimitiveTopology topology, bool blend,
                                                            const std::vector<wgpu::VertexBufferLayout>& buffers = {}) {
  return varnu::layers::kit::layer_pipeline(ctx, {code, "bench", layout}, topology, "Floor", buffers, blend);
}

wgpu::Texture target_of(const varnu::GpuContext& ctx, wgpu::TextureUsage usage) {
  wgpu::TextureDescriptor desc{};
  desc.size = {kSize, kSize, 1};
  desc.format = wgpu::TextureFormat::RGBA8Unorm;
  desc.usage = wgpu::TextureUsage::RenderAttachment | usage;
  return ctx.device.CreateTexture(&desc);
}

class Floor {
 public:
  Floor(const varnu::GpuContext& ctx, bool vertex_colour, bool position_buffers)
      : ctx_(ctx), position_buffers_(position_buffers) {
    using T = wgpu::TextureSampleType;
    const auto both = wgpu::ShaderStage::Vertex | wgpu::ShaderStage::Fragment;
    const auto points_layout = position_buffers ? layout_of({T::Uint, T::UnfilterableFloat}, both, 2)
                                                : layout_of({T::UnfilterableFloat, T::UnfilterableFloat, T::Uint,
                                                             T::UnfilterableFloat}, both);
    std::vector<wgpu::VertexBufferLayout> buffers;
    if (position_buffers) {
      for (uint32_t location : {0u, 1u}) attributes_[location] = {nullptr, wgpu::VertexFormat::Float32, 0, location};
      for (const auto& attribute : attributes_) buffers.push_back({nullptr, wgpu::VertexStepMode::Instance, 4, 1, &attribute});
    }
    const std::string code = "const ROW: u32 = " + std::to_string(ctx.max_texture_dimension_2d) +
                             "u;\nconst PALETTE: u32 = " + std::to_string(kPalette.size()) + "u;\n" + kShaderHead +
                             kOutput + (vertex_colour ? kOutputColour : "") + "};\n" +
                             (position_buffers ? kPositionsFromBuffers : kPositionsFromTextures) + kCorner +
                             (vertex_colour ? kVertexColour : kFragmentColour);
    auto points = pipeline_of(ctx, code, points_layout, wgpu::PrimitiveTopology::TriangleStrip, true, buffers);
    points_layout_ = points.layout;
    points_ = points.pipeline;
    auto straight = pipeline_of(ctx, kUnpremultiply, layout_of({T::Float}, wgpu::ShaderStage::Fragment),
                                wgpu::PrimitiveTopology::TriangleList, false);
    straight_layout_ = straight.layout;
    straight_ = straight.pipeline;
    std::array<uint8_t, kPalette.size() * 4> rgba{};
    for (size_t i = 0; i < kPalette.size(); ++i) {
      rgba[i * 4] = uint8_t(kPalette[i] >> 16);
      rgba[i * 4 + 1] = uint8_t(kPalette[i] >> 8);
      rgba[i * 4 + 2] = uint8_t(kPalette[i]);
      rgba[i * 4 + 3] = 255;
    }
    palette_ = upload(ctx, wgpu::TextureFormat::RGBA8Unorm, rgba.data(), 4, kPalette.size());
    ctx.check_errors();
  }

  // Uploads, draws, un-premultiplies (unless `premultiplied_out`) and reads back into `out`
  // (size^2 x 4 bytes + 1).
  void render(const float* xs, const float* ys, const uint8_t* codes, uint32_t n, std::vector<uint8_t>& out,
              bool premultiplied_out = false) const {
    const auto& device = ctx_.device;
    wgpu::Texture x_tex, y_tex;
    wgpu::Buffer x_buf, y_buf;
    if (position_buffers_) {
      x_buf = vertex_buffer(xs, n);
      y_buf = vertex_buffer(ys, n);
    } else {
      x_tex = upload(ctx_, wgpu::TextureFormat::R32Float, xs, 4, n);
      y_tex = upload(ctx_, wgpu::TextureFormat::R32Float, ys, 4, n);
    }
    wgpu::Texture code_tex = upload(ctx_, wgpu::TextureFormat::R8Uint, codes, 1, n);
    std::vector<wgpu::BindGroupEntry> entries;
    const wgpu::Texture* textures[] = {&x_tex, &y_tex, &code_tex, &palette_};
    for (uint32_t b = position_buffers_ ? 2 : 0; b < 4; ++b) {
      wgpu::BindGroupEntry entry{};
      entry.binding = b;
      entry.textureView = textures[b]->CreateView();
      entries.push_back(entry);
    }
    wgpu::BindGroupDescriptor bg{};
    bg.layout = points_layout_;
    bg.entryCount = entries.size();
    bg.entries = entries.data();
    wgpu::BindGroup points_group = device.CreateBindGroup(&bg);

    wgpu::Texture premultiplied = target_of(ctx_, wgpu::TextureUsage::TextureBinding | wgpu::TextureUsage::CopySrc);
    wgpu::Texture straight = target_of(ctx_, wgpu::TextureUsage::CopySrc);
    wgpu::BindGroupEntry straight_entry{};
    straight_entry.binding = 0;
    straight_entry.textureView = premultiplied.CreateView();
    bg.layout = straight_layout_;
    bg.entryCount = 1;
    bg.entries = &straight_entry;
    wgpu::BindGroup straight_group = device.CreateBindGroup(&bg);

    wgpu::BufferDescriptor buffer_desc{};
    buffer_desc.size = uint64_t(kSize) * kSize * 4;
    buffer_desc.usage = wgpu::BufferUsage::MapRead | wgpu::BufferUsage::CopyDst;
    wgpu::Buffer output = device.CreateBuffer(&buffer_desc);

    wgpu::CommandEncoder encoder = device.CreateCommandEncoder();
    const auto pass_on = [&](const wgpu::Texture& target) {
      wgpu::RenderPassColorAttachment attachment{};
      attachment.view = target.CreateView();
      attachment.loadOp = wgpu::LoadOp::Clear;
      attachment.storeOp = wgpu::StoreOp::Store;
      attachment.clearValue = {0, 0, 0, 0};
      wgpu::RenderPassDescriptor desc{};
      desc.colorAttachmentCount = 1;
      desc.colorAttachments = &attachment;
      return encoder.BeginRenderPass(&desc);
    };
    wgpu::RenderPassEncoder pass = pass_on(premultiplied);
    pass.SetPipeline(points_);
    pass.SetBindGroup(0, points_group);
    if (position_buffers_) {
      pass.SetVertexBuffer(0, x_buf);
      pass.SetVertexBuffer(1, y_buf);
    }
    pass.Draw(4, n);
    pass.End();
    if (!premultiplied_out) {
      pass = pass_on(straight);
      pass.SetPipeline(straight_);
      pass.SetBindGroup(0, straight_group);
      pass.Draw(3, 1);
      pass.End();
    }
    wgpu::TexelCopyTextureInfo src{};
    src.texture = premultiplied_out ? premultiplied : straight;
    wgpu::TexelCopyBufferInfo dst{};
    dst.buffer = output;
    dst.layout.bytesPerRow = kSize * 4;
    dst.layout.rowsPerImage = kSize;
    wgpu::Extent3D extent{kSize, kSize, 1};
    encoder.CopyTextureToBuffer(&src, &dst, &extent);
    wgpu::CommandBuffer commands = encoder.Finish();
    ctx_.queue.Submit(1, &commands);

    bool mapped = false;
    ctx_.wait(output.MapAsync(wgpu::MapMode::Read, 0, buffer_desc.size, wgpu::CallbackMode::WaitAnyOnly,
                              [&mapped](wgpu::MapAsyncStatus status, wgpu::StringView) {
                                mapped = status == wgpu::MapAsyncStatus::Success;
                              }));
    ctx_.check_errors();
    if (!mapped) throw std::runtime_error("read-back failed");
    const auto* data = static_cast<const uint8_t*>(output.GetConstMappedRange(0, buffer_desc.size));
    out.resize(buffer_desc.size + 1);
    std::memcpy(out.data(), data, buffer_desc.size);
    out.back() = 0;
    output.Unmap();
  }

 private:
  wgpu::Buffer vertex_buffer(const float* values, uint32_t n) const {
    wgpu::BufferDescriptor desc{};
    desc.size = std::max<uint64_t>(uint64_t(n) * 4, 4);
    desc.usage = wgpu::BufferUsage::Vertex | wgpu::BufferUsage::CopyDst;
    wgpu::Buffer buffer = ctx_.device.CreateBuffer(&desc);
    ctx_.queue.WriteBuffer(buffer, 0, values, size_t(n) * 4);
    return buffer;
  }

  const varnu::GpuContext& ctx_;
  bool position_buffers_;
  std::array<wgpu::VertexAttribute, 2> attributes_{};
  wgpu::BindGroupLayout points_layout_, straight_layout_;
  wgpu::RenderPipeline points_, straight_;
  wgpu::Texture palette_;
};

double mean_alpha(const std::vector<uint8_t>& pixels) {
  uint64_t alpha = 0;
  const size_t n = pixels.size() / 4;
  for (size_t i = 0; i < n; ++i) alpha += pixels[i * 4 + 3];
  return double(alpha) / (255.0 * double(n));
}

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// CLIENTS threads with a device each draw COUNT renders of N points between them; see the header.
void serve(const float* xs, const float* ys, const uint8_t* codes, uint32_t n, unsigned clients, unsigned count,
           bool premultiplied_out, bool vertex_colour, bool position_buffers) {
  double cpu_ms = 0;
  {
    auto ctx = varnu::get_or_init_gpu_context();
    if (!ctx) throw std::runtime_error("no GPU device");
    Floor floor(*ctx, vertex_colour, position_buffers);
    std::vector<uint8_t> pixels;
    for (int r = 0; r < 3; ++r) floor.render(xs, ys, codes, n, pixels, premultiplied_out);
    constexpr int kAlone = 20;
    const double c0 = process_cpu_ms();
    for (int r = 0; r < kAlone; ++r) floor.render(xs, ys, codes, n, pixels, premultiplied_out);
    cpu_ms = (process_cpu_ms() - c0) / kAlone;
  }
  // The contexts of one EGL display take turns, and a thread holds its display's turn while a
  // context is current on it: this thread lets go before the clients begin.
  varnu::release_thread_gpu_binding();
  // Each client makes its device and draws on its own thread: a device's GL context stays current
  // on the thread that used it last, between its waits for the GPU.
  std::latch ready(clients + 1);
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (unsigned c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::optional<varnu::GpuContext> ctx;
      std::optional<Floor> floor;
      std::vector<uint8_t> frame;
      try {
        ctx = varnu::get_or_init_gpu_context();
        if (ctx) {
          floor.emplace(*ctx, vertex_colour, position_buffers);
          floor->render(xs, ys, codes, n, frame, premultiplied_out);
        }
      } catch (const std::exception&) {
        floor.reset();
      }
      if (!floor) failed = true;
      varnu::release_thread_gpu_binding();
      ready.arrive_and_wait();
      try {
        for (unsigned r = c; floor && r < count; r += clients) floor->render(xs, ys, codes, n, frame, premultiplied_out);
      } catch (const std::exception&) {
        failed = true;
      }
    });
  }
  ready.arrive_and_wait();
  const auto t0 = Clock::now();
  for (auto& thread : threads) thread.join();
  if (failed) throw std::runtime_error("a client could not make its device or draw");
  const double rate = count / (ms_since(t0) / 1e3);
  const double bound = std::thread::hardware_concurrency() / (cpu_ms / 1e3);
  std::printf("service N=%u clients=%u premultiplied=%d cpu_ms=%.3f rate=%.1f bound=%.1f\n", n, clients,
              premultiplied_out ? 1 : 0, cpu_ms, rate, bound);
  std::fflush(stdout);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s POSITIONS N_MAX [VARIANT]\n", argv[0]);
    return 2;
  }
  const uint32_t max_n = uint32_t(std::strtoul(argv[2], nullptr, 10));
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<float> positions(size_t(max_n) * 2);
  std::vector<uint8_t> codes(max_n);
  in.read(reinterpret_cast<char*>(positions.data()), std::streamsize(positions.size() * sizeof(float)));
  in.read(reinterpret_cast<char*>(codes.data()), std::streamsize(codes.size()));
  if (!in) {
    std::fprintf(stderr, "%s: expected %u x, %u y float32 values and %u uint8 codes\n", argv[1], max_n, max_n, max_n);
    return 2;
  }
  const float* xs = positions.data();
  const float* ys = positions.data() + max_n;

  auto ctx = varnu::get_or_init_gpu_context();
  if (!ctx) {
    std::fprintf(stderr, "no GPU adapter\n");
    return 1;
  }
  // Both colour lookups, timed on the largest count; the faster one stays.
  std::vector<uint8_t> pixels;
  std::unique_ptr<Floor> floor;
  double best = 0;
  std::string variant;
  bool variant_vertex_colour = false, variant_position_buffers = false;
  std::string trial;
  const int fixed = argc == 4 ? std::atoi(argv[3]) & 3 : -1;
  for (int v = 0; v < 4; ++v) {
    if (fixed >= 0 && v != fixed) continue;
    const bool vertex_colour = v & 1, position_buffers = v & 2;
    auto candidate = std::make_unique<Floor>(*ctx, vertex_colour, position_buffers);
    candidate->render(xs, ys, codes.data(), 16, pixels);  // warm-up: first use of the pipelines
    std::vector<double> times;
    for (int r = 0; r < (fixed >= 0 ? 0 : 3); ++r) {
      const auto t0 = Clock::now();
      candidate->render(xs, ys, codes.data(), max_n, pixels);
      times.push_back(ms_since(t0));
    }
    const double t = times.empty() ? 0.0 : median(times);
    const std::string name = std::string(vertex_colour ? "colour per vertex" : "colour per fragment") +
                             (position_buffers ? ", positions in vertex buffers" : ", positions in textures");
    trial += (trial.empty() ? "" : "; ") + name + " " + std::to_string(int(t)) + " ms";
    if (!floor || t < best) {
      best = t;
      floor = std::move(candidate);
      variant = name;
      variant_vertex_colour = vertex_colour;
      variant_position_buffers = position_buffers;
    }
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "variant") {
      std::printf("%s (%s at N=%u)\n", variant.c_str(), trial.c_str(), max_n);
      std::fflush(stdout);
      continue;
    }
    if (line.rfind("service ", 0) == 0) {
      unsigned n = 0, clients = 0, count = 0;
      if (std::sscanf(line.c_str() + 8, "%u %u %u", &n, &clients, &count) != 3 || clients == 0) {
        std::fprintf(stderr, "usage: service N CLIENTS COUNT [premultiplied]\n");
        return 2;
      }
      const bool premultiplied_out = line.find(" premultiplied") != std::string::npos;
      serve(xs, ys, codes.data(), std::min(n, max_n), clients, count, premultiplied_out, variant_vertex_colour,
            variant_position_buffers);
      continue;
    }
    // "cold N": everything on the new device, pipelines included, as a request does it.
    const bool cold = line.rfind("cold ", 0) == 0;
    const uint32_t n =
        std::min<uint32_t>(uint32_t(std::strtoul(line.c_str() + (cold ? 5 : 0), nullptr, 10)), max_n);
    auto t0 = Clock::now();
    auto fresh = varnu::get_or_init_gpu_context();
    if (!cold) fresh.reset();
    const double device_ms = ms_since(t0);
    t0 = Clock::now();
    if (cold) {
      Floor(*fresh, variant_vertex_colour, variant_position_buffers).render(xs, ys, codes.data(), n, pixels);
      fresh.reset();
    } else {
      floor->render(xs, ys, codes.data(), n, pixels);
    }
    const double draw_ms = ms_since(t0);
    std::printf("floor N=%u device_ms=%.3f draw_ms=%.3f total_ms=%.3f mean_alpha=%.5f\n", n, device_ms, draw_ms,
                device_ms + draw_ms, mean_alpha(pixels));
    std::fflush(stdout);
  }
  return 0;
}

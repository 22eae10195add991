// Writes the merge shader's preamble from the shared numbers and the layout of the pass
// settings (grid/merge_constants.hpp): one WGSL constant per number, and the struct
// PassSettings member by member. Each float is written in the fewest digits that read
// back (as WGSL reads them, through a 64-bit value) to the very same 32-bit float.
//
// write_preamble OUT
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "grid/merge_constants.hpp"

namespace {

using quirn::ShaderType;

bool reads_back(const std::string& text, float v) {
    const double d = std::strtod(text.c_str(), nullptr);
    return std::bit_cast<uint32_t>(static_cast<float>(d)) == std::bit_cast<uint32_t>(v);
}

std::string wgsl_float(float v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string text(buf, r.ptr);
    if (!reads_back(text, v)) {
        std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
        text = buf;
    }
    // A float literal, not an integer one.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string wgsl_type(ShaderType t, size_t count) {
    const std::string one = t == ShaderType::F32 ? "f32" : "u32";
    return count == 1 ? one : "array<" + one + ", " + std::to_string(count) + ">";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_preamble OUT\n");
        return 2;
    }
    std::string out =
        "// Made at build time from src/grid/merge_constants.hpp, the numbers and the settings'\n"
        "// layout that the processor's merge shares with this shader.\n\n";
    for (const auto& c : quirn::kShaderConstants) {
        const std::string value = c.type == ShaderType::F32 ? wgsl_float(c.f) : std::to_string(c.u) + "u";
        if (c.type == ShaderType::F32 && !reads_back(value, c.f)) {
            std::fprintf(stderr, "write_preamble: %s does not read back\n", std::string(c.name).c_str());
            return 1;
        }
        out += "const " + std::string(c.name) + ": " + wgsl_type(c.type, 1) + " = " + value + ";\n";
    }
    out += "\nstruct PassSettings {\n";
    for (const auto& f : quirn::kPassSettingsFields)
        out += "    " + std::string(f.name) + ": " + wgsl_type(f.type, f.count) + ",\n";
    out += "}\n\n";
    std::ofstream file(argv[1], std::ios::binary);
    file << out;
    file.close();
    if (!file) {
        std::fprintf(stderr, "write_preamble: %s could not be written\n", argv[1]);
        return 1;
    }
    return 0;
}

// Writes a C++ source that holds the given files' bytes, for swagger_assets.h.
// Usage: node embed_assets.mjs <output.cpp> <package version> <file>...
import { readFileSync, writeFileSync } from "node:fs";
import { basename, extname } from "node:path";

const [output, version, ...files] = process.argv.slice(2);

const types = {
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".html": "text/html; charset=utf-8",
  ".png": "image/png",
  ".txt": "text/plain; charset=utf-8",
};

// Printable ASCII stays as it is; every other byte, the quote, the backslash and the question
// mark (no trigraph warnings) become
// three-digit octal escapes, which can never run into the next character.
function literal(bytes) {
  const lines = [];
  let line = "";
  for (const byte of bytes) {
    if (byte >= 0x20 && byte < 0x7f && byte !== 0x22 && byte !== 0x5c && byte !== 0x3f) {
      line += String.fromCharCode(byte);
    } else {
      line += "\\" + byte.toString(8).padStart(3, "0");
    }
    if (line.length >= 120) {
      lines.push(`"${line}"`);
      line = "";
    }
  }
  lines.push(`"${line}"`);
  return lines.join("\n");
}

let out = '#include "monitoring_endpoint/swagger_assets.h"\n\n';
out += "namespace tarnwick::monitoring_endpoint {\n\nnamespace {\n\n";
const entries = [];
files.forEach((file, i) => {
  const bytes = readFileSync(file);
  out += `constexpr char kFile${i}[] =\n${literal(bytes)};\n\n`;
  const name = basename(file);
  const type = types[extname(name)] ?? "application/octet-stream";
  entries.push(`    {"${name}", "${type}", std::string_view(kFile${i}, ${bytes.length})},`);
});
out += "constexpr EmbeddedFile kFiles[] = {\n" + entries.join("\n") + "\n};\n\n";
out += "}  // namespace\n\n";
out += "std::span<const EmbeddedFile> swagger_assets() { return kFiles; }\n\n";
out += `std::string_view swagger_ui_version() { return "${version}"; }\n\n`;
out += "}  // namespace tarnwick::monitoring_endpoint\n";
writeFileSync(output, out);

// Parses every JavaScript file named on the command line with V8, the parser behind
// `node --check`, in one process: .mjs files as modules, .js files as scripts. Prints each file
// that fails with its error; exits 1 when any did. Run with --experimental-vm-modules.
import { readFileSync } from "node:fs";
import vm from "node:vm";

let failed = 0;
for (const file of process.argv.slice(2)) {
  const text = readFileSync(file, "utf8");
  try {
    if (file.endsWith(".mjs")) new vm.SourceTextModule(text, { identifier: file });
    else new vm.Script(text, { filename: file });
  } catch (e) {
    failed++;
    console.error(`${file}: ${e}`);
  }
}
process.exit(failed ? 1 : 0);

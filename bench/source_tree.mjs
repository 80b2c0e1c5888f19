// The files of a source tree with the given extensions, in sorted walk order, as the editor
// extension sends them ({path relative to the root, content}).
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";

export function readSourceTree(root, exts) {
  const files = [];
  (function walk(dir) {
    for (const name of readdirSync(dir).sort()) {
      const path = join(dir, name);
      const info = statSync(path);
      if (info.isDirectory()) walk(path);
      else if (exts.some((e) => name.endsWith(e)))
        files.push({ path: relative(root, path), content: readFileSync(path, "utf8") });
    }
  })(root);
  return files;
}

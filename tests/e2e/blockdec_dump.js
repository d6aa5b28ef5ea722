// Loads blockdec's glue and module the way the page does and prints, as JSON,
// everything it answers for one container: node blockdec_dump.js DIR FILE.
// Integers travel as decimal texts so that none loses precision on the way.
"use strict";
const fs = require("fs");
const path = require("path");
const vm = require("vm");

const [dir, file] = process.argv.slice(2);
const glue = fs.readFileSync(path.join(dir, "blockdec.js"), "utf8");
if (/<\/script/i.test(glue)) throw new Error("glue holds a script end");
vm.runInThisContext("var VQ9Module;\n" + glue);

VQ9Module({ wasmBinary: fs.readFileSync(path.join(dir, "blockdec.wasm")) }).then((M) => {
  M.FS.writeFile("/in.vq9", fs.readFileSync(file));
  const q = M.ccall("vq9q_open", "number", ["string"], ["/in.vq9"]);
  const out = { open: q, error: M.ccall("vq9q_last_error", "number", [], []) };
  if (!q) {
    console.log(JSON.stringify(out));
    return;
  }
  const call = (name, ...args) => M.ccall(name, "number", args.map(() => "number"), args);
  out.ncols = call("vq9q_ncols", q);
  out.nrg = call("vq9q_nrowgroups", q);
  out.total = call("vq9q_total_rows", q);
  out.types = [];
  for (let c = 0; c < out.ncols; c++) out.types.push(call("vq9q_coltype", q, c));
  out.groups = [];
  const zmin = M._malloc(8), zmax = M._malloc(8), need = M._malloc(4);
  for (let g = 0; g < out.nrg; g++) {
    const n = call("vq9q_rows_in_group", q, g);
    const group = { n, cols: [], ints: {}, zones: {}, small: null };
    const offs = M._malloc(4 * (n + 1));
    for (let c = 0; c < out.ncols; c++) {
      let r = call("vq9q_decode_text", q, g, c, offs, n + 1, 0, 0, need);
      let text = 0;
      if (r === -2) {
        const size = M.getValue(need, "i32");
        if (size > 1 && group.small === null) {
          const t = M._malloc(size);
          group.small = [call("vq9q_decode_text", q, g, c, offs, n + 1, t, size - 1, need), M.getValue(need, "i32"), size];
          M._free(t);
        }
        text = M._malloc(size);
        r = call("vq9q_decode_text", q, g, c, offs, n + 1, text, size, need);
      }
      const o = new Int32Array(M.HEAPU8.buffer, offs, n + 1);
      const dec = new TextDecoder();
      const cells = [];
      for (let i = 0; i < r; i++) cells.push(text ? dec.decode(M.HEAPU8.subarray(text + o[i], text + o[i + 1])) : "");
      if (text) M._free(text);
      group.cols.push(cells);
      if (out.types[c] === 1) {
        const buf = M._malloc(8 * n);
        const k = call("vq9q_decode_int", q, g, c, buf, n);
        group.ints[c] = Array.from(new BigInt64Array(M.HEAPU8.buffer, buf, Math.max(k, 0)), String);
        M._free(buf);
        if (call("vq9q_zonemap_int", q, g, c, zmin, zmax))
          group.zones[c] = [String(M.getValue(zmin, "i64")), String(M.getValue(zmax, "i64")), typeof M.getValue(zmin, "i64")];
      }
    }
    M._free(offs);
    out.groups.push(group);
  }
  console.log(JSON.stringify(out));
});

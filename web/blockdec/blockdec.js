/* The glue of blockdec, the page's block decoder: VQ9Module({wasmBinary})
 * instantiates the module from those bytes (nothing is fetched, so it works
 * from file://) and resolves to the module object the page uses: an
 * in-memory file system, ccall, _malloc/_free, getValue and HEAPU8.
 * It assigns VQ9Module (the page declares the name just before this text)
 * and runs nothing else when it is loaded. */
VQ9Module = function (opts) {
  var files = new Map();
  var utf8 = new TextEncoder();
  var exports = null;

  function memory() { return exports.memory.buffer; }

  function cString(ptr) {
    var bytes = new Uint8Array(memory());
    var end = ptr;
    while (end < bytes.length && bytes[end] !== 0) end++;
    return new TextDecoder().decode(bytes.subarray(ptr, end));
  }

  var env = {
    vq9_fs_size: function (path) {
      var f = files.get(cString(path));
      return f ? f.length : -1;
    },
    vq9_fs_read: function (path, dst) {
      var f = files.get(cString(path));
      if (!f) return -1;
      new Uint8Array(memory(), dst, f.length).set(f);
      return f.length;
    }
  };

  return WebAssembly.instantiate(opts.wasmBinary, { env: env }).then(function (result) {
    exports = result.instance.exports;
    var mod = {};
    mod.FS = {
      writeFile: function (path, bytes) {
        files.set(String(path), bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes));
      }
    };
    mod._malloc = function (n) { return exports.malloc(n); };
    mod._free = function (p) { exports.free(p); };
    /* A fresh view each time: memory growth detaches the old buffer. */
    Object.defineProperty(mod, "HEAPU8", {
      get: function () { return new Uint8Array(memory()); }
    });
    mod.getValue = function (address, type) {
      var view = new DataView(memory());
      switch (type) {
        case "i8": return view.getInt8(address);
        case "i16": return view.getInt16(address, true);
        case "i32": return view.getInt32(address, true);
        case "i64": return view.getBigInt64(address, true);
        case "float": return view.getFloat32(address, true);
        case "double": return view.getFloat64(address, true);
        default: throw new Error("getValue: unknown type " + type);
      }
    };
    mod.ccall = function (name, returnType, kinds, args) {
      var fn = exports[name];
      if (typeof fn !== "function") throw new Error("blockdec has no export " + name);
      var scratch = [];
      try {
        var actual = (args || []).map(function (value, i) {
          if (kinds[i] !== "string") return value;
          var bytes = utf8.encode(String(value));
          var p = exports.malloc(bytes.length + 1);
          if (!p) throw new Error("blockdec: out of memory");
          scratch.push(p);
          var heap = new Uint8Array(memory());
          heap.set(bytes, p);
          heap[p + bytes.length] = 0;
          return p;
        });
        return fn.apply(null, actual);
      } finally {
        scratch.forEach(function (p) { exports.free(p); });
      }
    };
    return mod;
  });
};

// The npm side of bench/update_bench.cpp.
//
//   node bench-helper.mjs sign FOLDER        signs FOLDER/package.bin and a short message with a
//                                            fresh key: writes key.txt (SPKI base64), package.sig,
//                                            short.bin and short.sig (base64)
//   node bench-helper.mjs verify FOLDER N    verifies the short triple N times with liboqs (the
//                                            reference) and noble; prints {"liboqs": ns, "noble": ns}
//                                            per verification
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createMLDSA65 } from "@oqs/liboqs-js";
import { ml_dsa65 } from "@noble/post-quantum/ml-dsa.js";

const [command, folder, count] = process.argv.slice(2);
const oqs = await createMLDSA65();
const SPKI_HEAD = Buffer.from("308207b2300b0609608648016503040312038207a100", "hex");

if (command === "sign") {
  const { publicKey, secretKey } = oqs.generateKeyPair();
  const pkg = new Uint8Array(readFileSync(join(folder, "package.bin")));
  const short = new TextEncoder().encode("Vesk Sync 0.12.0 update package, a short message to sign.");
  writeFileSync(join(folder, "key.txt"), Buffer.concat([SPKI_HEAD, publicKey]).toString("base64") + "\n");
  writeFileSync(join(folder, "bare-key.bin"), publicKey);
  writeFileSync(join(folder, "package.sig"), Buffer.from(oqs.sign(pkg, secretKey)).toString("base64"));
  writeFileSync(join(folder, "short.bin"), short);
  writeFileSync(join(folder, "short.sig"), Buffer.from(oqs.sign(short, secretKey)).toString("base64"));
} else if (command === "verify") {
  const n = Number(count);
  const pk = new Uint8Array(readFileSync(join(folder, "bare-key.bin")));
  const msg = new Uint8Array(readFileSync(join(folder, "short.bin")));
  const sig = new Uint8Array(Buffer.from(readFileSync(join(folder, "short.sig"), "utf8"), "base64"));
  const time = (verify) => {
    for (let i = 0; i < 3; i++) verify();  // warm up
    const start = process.hrtime.bigint();
    for (let i = 0; i < n; i++) if (!verify()) throw new Error("the triple doesn't verify");
    return Number(process.hrtime.bigint() - start) / n;
  };
  const liboqs = time(() => oqs.verify(msg, sig, pk));
  const noble = time(() => ml_dsa65.verify(sig, msg, pk));
  process.stdout.write(JSON.stringify({ liboqs, noble }) + "\n");
} else {
  console.error("usage: node bench-helper.mjs sign FOLDER | verify FOLDER COUNT");
  process.exit(2);
}
oqs.destroy();

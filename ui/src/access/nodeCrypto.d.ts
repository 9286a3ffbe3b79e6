// The few Node modules that the tests use to compute the key schedule independently of the
// code under test (the page itself never runs on Node, so the project carries no Node types).
declare module "node:crypto" {
  interface Hash {
    update(data: string | Uint8Array, encoding?: "utf8"): Hash;
    digest(): import("node:buffer").Buffer;
    digest(encoding: "hex"): string;
  }
  export function createHash(algorithm: "sha256"): Hash;
  export function createHmac(algorithm: "sha256", key: Uint8Array): Hash;
  export function pbkdf2Sync(
    password: Uint8Array,
    salt: Uint8Array,
    iterations: number,
    keylen: number,
    digest: "sha256",
  ): import("node:buffer").Buffer;
}

declare module "node:buffer" {
  export class Buffer extends Uint8Array {
    static from(text: string, encoding: "hex" | "utf8"): Buffer;
    static from(bytes: ArrayLike<number>): Buffer;
    toString(encoding?: "hex" | "utf8"): string;
  }
}

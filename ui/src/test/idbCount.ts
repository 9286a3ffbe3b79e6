// Counts what the page asks of IndexedDB: transactions, read requests, records read, records
// written. Reads count every record a request hands back (a cursor's every step); a request
// that finds nothing, or hands back keys, counts as a request only. Dexie binds the database's
// transaction method when it opens, so a test file installs this before its first database call.

export interface IdbCount {
  transactions: number;
  readwrite: number;
  readRequests: number;
  reads: number;
  writes: number;
}

export function countIndexedDb(): { count: IdbCount; reset: () => void } {
  const count: IdbCount = { transactions: 0, readwrite: 0, readRequests: 0, reads: 0, writes: 0 };
  const patch = <T extends object>(proto: T, name: string, wrap: (original: (...args: unknown[]) => unknown) => (...args: unknown[]) => unknown) => {
    const target = proto as Record<string, unknown>;
    target[name] = wrap(target[name] as (...args: unknown[]) => unknown);
  };
  patch(IDBDatabase.prototype, "transaction", (original) =>
    function (this: IDBDatabase, ...args: unknown[]) {
      count.transactions++;
      if (args[1] === "readwrite") count.readwrite++;
      return original.apply(this, args);
    },
  );
  const reading = (original: (...args: unknown[]) => unknown) =>
    function (this: unknown, ...args: unknown[]) {
      const request = original.apply(this, args) as IDBRequest;
      count.readRequests++;
      request.addEventListener("success", () => {
        const result = request.result as unknown;
        if (Array.isArray(result)) count.reads += result.length;
        else if (result instanceof IDBCursorWithValue) count.reads++;
        else if (result !== undefined && result !== null && typeof result === "object") count.reads++;
      });
      return request;
    };
  const keyReading = (original: (...args: unknown[]) => unknown) =>
    function (this: unknown, ...args: unknown[]) {
      count.readRequests++;
      return original.apply(this, args);
    };
  const writing = (original: (...args: unknown[]) => unknown) =>
    function (this: unknown, ...args: unknown[]) {
      count.writes++;
      return original.apply(this, args);
    };
  for (const proto of [IDBObjectStore.prototype, IDBIndex.prototype]) {
    for (const name of ["get", "getAll", "openCursor"]) patch(proto, name, reading);
    for (const name of ["getKey", "getAllKeys", "openKeyCursor"]) patch(proto, name, keyReading);
  }
  for (const name of ["put", "add"]) patch(IDBObjectStore.prototype, name, writing);
  const reset = () => Object.assign(count, { transactions: 0, readwrite: 0, readRequests: 0, reads: 0, writes: 0 });
  return { count, reset };
}

// The one error the network client throws: a short upper-case `code` that callers branch on,
// the text a person may read as its message (the code itself when there is no sentence),
// and an optional `detail` with what was found.
export class NetError extends Error {
  constructor(code, message = code, detail) {
    super(message);
    this.name = 'NetError';
    this.code = code;
    if (detail !== undefined) this.detail = detail;
  }
}

// A refusal written "CODE: what was wrong": the code to branch on, the rest as its detail.
export const refusal = (code, detail) =>
  detail === undefined || detail === '' ? new NetError(code) : new NetError(code, `${code}: ${detail}`, detail);

// The code of anything thrown: a coded error's, else none.
export const codeOf = (e) => (e && typeof e === 'object' && typeof e.code === 'string' ? e.code : undefined);

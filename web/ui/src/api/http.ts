// The one place that talks HTTP. Every endpoint function in the apps' API
// clients goes through `request` (JSON answers) or `openStream` (server-sent
// events), so the services' refusals reach the screens as typed errors:
//
//   RefusalError    {"detail": "text"}               -> .message is the text
//   FieldErrors     422 {"detail": [{loc, msg}, ...]} -> .fields["stages.0.name"]
//   VersionInUse    409 {"detail": {message, pinned_projects}}
//   ApiError        anything else (.status, .body)
//   NetworkError    the service could not be reached at all

export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
    readonly body: unknown,
  ) {
    super(message);
    this.name = 'ApiError';
  }
}

export class RefusalError extends ApiError {
  constructor(status: number, detail: string, body: unknown) {
    super(detail, status, body);
    this.name = 'RefusalError';
  }
}

export interface FieldFault {
  /** Dotted path inside the request body ("name", "stages.2.prompt"); "" for the body itself. */
  field: string;
  message: string;
}

export class FieldErrors extends ApiError {
  /** First message per field path. */
  readonly fields: Record<string, string>;
  constructor(
    readonly faults: FieldFault[],
    body: unknown,
  ) {
    super(faults.map((f) => (f.field ? `${f.field}: ${f.message}` : f.message)).join('\n') || 'Invalid request', 422, body);
    this.name = 'FieldErrors';
    const fields: Record<string, string> = {};
    for (const f of faults) if (!(f.field in fields)) fields[f.field] = f.message;
    this.fields = fields;
  }
  /** The message for `field` or for anything below it ("stages.0" matches "stages.0.name"). */
  forField(field: string): string | undefined {
    if (field in this.fields) return this.fields[field];
    const prefix = field + '.';
    const key = Object.keys(this.fields).find((k) => k.startsWith(prefix));
    return key === undefined ? undefined : this.fields[key];
  }
}

export class VersionInUse extends ApiError {
  constructor(
    message: string,
    readonly pinnedProjects: string[],
    body: unknown,
  ) {
    super(message, 409, body);
    this.name = 'VersionInUse';
  }
}

/** 412: the file changed on disk since the client loaded it; nothing was written. */
export class ChangedOnDisk extends ApiError {
  constructor(
    message: string,
    /** The validator of what is there now (null: nothing is there). */
    readonly etag: string | null,
    /** What is there now, as the reading route answers it. */
    readonly current: unknown,
    body: unknown,
  ) {
    super(message, 412, body);
    this.name = 'ChangedOnDisk';
  }
}

export class NetworkError extends Error {
  constructor(cause: unknown) {
    super('The service did not answer. Is the app still running?');
    this.name = 'NetworkError';
    this.cause = cause;
  }
}

interface RawFault {
  loc?: unknown[];
  msg?: unknown;
}

function faultField(loc: unknown[] | undefined): string {
  const parts = (loc ?? []).map(String);
  if (parts[0] === 'body') parts.shift();
  return parts.join('.');
}

/** Turns a non-2xx answer into the error type that describes it. */
export function errorFromAnswer(status: number, body: unknown, statusText = ''): ApiError {
  const detail = body !== null && typeof body === 'object' ? (body as { detail?: unknown }).detail : undefined;
  if (status === 412 && typeof detail === 'string' && body !== null && typeof body === 'object' && 'etag' in body) {
    const b = body as { etag?: unknown; current?: unknown };
    return new ChangedOnDisk(detail, typeof b.etag === 'string' ? b.etag : null, b.current ?? null, body);
  }
  if (typeof detail === 'string') return new RefusalError(status, detail, body);
  if (status === 422 && Array.isArray(detail)) {
    const faults = (detail as RawFault[]).map((f) => ({
      field: faultField(f.loc),
      message: typeof f.msg === 'string' ? f.msg : String(f.msg ?? 'Invalid value'),
    }));
    return new FieldErrors(faults, body);
  }
  if (status === 409 && detail !== null && typeof detail === 'object' && !Array.isArray(detail)) {
    const d = detail as { message?: unknown; pinned_projects?: unknown };
    if (typeof d.message === 'string' && Array.isArray(d.pinned_projects)) {
      return new VersionInUse(d.message, d.pinned_projects.map(String), body);
    }
  }
  if (typeof body === 'string' && body.trim() !== '') return new ApiError(body.trim(), status, body);
  return new ApiError(`The service answered ${status}${statusText ? ' ' + statusText : ''}`, status, body);
}

export type Method = 'GET' | 'POST' | 'PUT' | 'PATCH' | 'DELETE';

export interface RequestOptions {
  body?: unknown;
  signal?: AbortSignal;
  /** Statuses answered with `undefined` instead of an error (e.g. 204). */
  emptyOn?: number[];
  /** Request headers besides Content-Type (a validator: If-None-Match). */
  headers?: Record<string, string>;
  /**
   * The browser's cache mode. "no-store" for a request that carries its own
   * validator: the answer (a 304 among them) then reaches the caller as sent.
   */
  cache?: RequestCache;
}

/** Path segments are user data: always build URLs through this. */
export function path(strings: TemplateStringsArray, ...values: (string | number)[]): string {
  let out = strings[0];
  values.forEach((v, i) => {
    out += encodeURIComponent(String(v)) + strings[i + 1];
  });
  return out;
}

/** An answer's body: parsed JSON, or its text when it is not JSON; null when empty. */
export async function readBody(res: Response): Promise<unknown> {
  const text = await res.text();
  if (text === '') return null;
  const type = res.headers.get('content-type') ?? '';
  if (type.includes('json')) {
    try {
      return JSON.parse(text);
    } catch {
      return text;
    }
  }
  return text;
}

export async function send(method: Method, url: string, opts: RequestOptions = {}): Promise<Response> {
  const init: RequestInit = { method, signal: opts.signal, headers: { ...opts.headers } };
  if (opts.cache) init.cache = opts.cache;
  if (opts.body !== undefined) {
    init.body = JSON.stringify(opts.body);
    (init.headers as Record<string, string>)['Content-Type'] = 'application/json';
  }
  try {
    return await fetch(url, init);
  } catch (e) {
    if ((e as Error)?.name === 'AbortError') throw e;
    throw new NetworkError(e);
  }
}

/** One JSON request; resolves to the parsed answer or throws one of the errors above. */
export async function request<T>(method: Method, url: string, opts: RequestOptions = {}): Promise<T> {
  const res = await send(method, url, opts);
  if (res.status === 204 || opts.emptyOn?.includes(res.status)) {
    return undefined as T;
  }
  const body = await readBody(res);
  if (!res.ok) throw errorFromAnswer(res.status, body, res.statusText);
  return body as T;
}

/** An answer with its validator (ETag), for a client that may later replace what it read. */
export interface Tagged<T> {
  body: T;
  etag: string | null;
}

/** Like `request`, keeping the answer's ETag; a write sends `ifMatch` as If-Match. */
export async function requestTagged<T>(method: Method, url: string, opts: RequestOptions & { ifMatch?: string | null } = {}): Promise<Tagged<T>> {
  const headers = { ...opts.headers };
  if (opts.ifMatch) headers['If-Match'] = opts.ifMatch;
  const res = await send(method, url, { ...opts, headers, cache: opts.cache ?? 'no-store' });
  const etag = res.headers.get('etag');
  if (res.status === 204) return { body: undefined as T, etag };
  const body = await readBody(res);
  if (!res.ok) throw errorFromAnswer(res.status, body, res.statusText);
  return { body: body as T, etag };
}

/** A readable one-line message for any error a request can throw. */
export function describeError(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}

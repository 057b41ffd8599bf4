import { describe, expect, it } from 'vitest';
import { ApiError, errorFromAnswer, FieldErrors, path, RefusalError, VersionInUse } from './http';
import { SseParser } from './sse';

describe('errorFromAnswer', () => {
  it.each([
    [404, { detail: "Workflow 'x' not found" }, RefusalError, "Workflow 'x' not found"],
    [409, { detail: { message: 'acme@v1 is pinned by 2 project(s): a, b', pinned_projects: ['a', 'b'] } }, VersionInUse, 'acme@v1 is pinned by 2 project(s): a, b'],
    [500, 'Internal Server Error', ApiError, 'Internal Server Error'],
    [502, null, ApiError, 'The service answered 502'],
    [409, { detail: { other: 1 } }, ApiError, 'The service answered 409'],
  ])('%i %j', (status, body, type, message) => {
    const e = errorFromAnswer(status, body);
    expect(e).toBeInstanceOf(type);
    expect(e.message).toBe(message);
    expect(e.status).toBe(status);
  });

  it('keeps the pinned projects of a version in use', () => {
    const e = errorFromAnswer(409, { detail: { message: 'm', pinned_projects: ['p1'] } }) as VersionInUse;
    expect(e.pinnedProjects).toEqual(['p1']);
  });

  it('maps 422 faults onto body fields', () => {
    const e = errorFromAnswer(422, {
      detail: [
        { type: 'missing', loc: ['body', 'name'], msg: 'Field required' },
        { type: 'value_error', loc: ['body', 'stages', 0, 'prompt'], msg: 'too long' },
        { type: 'json_invalid', loc: ['body', 12], msg: 'JSON decode error' },
        { type: 'x', loc: ['body', 'name'], msg: 'second fault on name' },
      ],
    }) as FieldErrors;
    expect(e).toBeInstanceOf(FieldErrors);
    expect(e.fields).toEqual({ name: 'Field required', 'stages.0.prompt': 'too long', '12': 'JSON decode error' });
    expect(e.forField('stages.0')).toBe('too long');
    expect(e.forField('stages.1')).toBeUndefined();
  });
});

describe('path', () => {
  it('encodes every value as one segment', () => {
    expect(path`/api/projects/${'a/b c'}/files/${'é.md'}`).toBe('/api/projects/a%2Fb%20c/files/%C3%A9.md');
  });
});

describe('SseParser', () => {
  it('joins frames split across chunks and splits several in one chunk', () => {
    const p = new SseParser();
    expect(p.push('data: {"type": "tok')).toEqual([]);
    expect(p.push('en"}\n')).toEqual([]);
    expect(p.push('\ndata: 1\n\ndata: 2\n\n')).toEqual([
      { event: 'message', data: '{"type": "token"}', id: undefined },
      { event: 'message', data: '1', id: undefined },
      { event: 'message', data: '2', id: undefined },
    ]);
  });

  it('takes a CR ending one chunk and an LF starting the next as one line end', () => {
    const p = new SseParser();
    expect(p.push('data: a\r')).toEqual([]);
    expect(p.push('\ndata: b\r\n\r')).toEqual([]);
    expect(p.push('\n')).toEqual([{ event: 'message', data: 'a\nb', id: undefined }]);
    // A lone CR is a line end of its own once what follows is not an LF.
    expect(p.push('data: c\r')).toEqual([]);
    expect(p.push('\rdata: d')).toEqual([{ event: 'message', data: 'c', id: undefined }]);
  });

  it('keeps \\u escapes for JSON.parse and accepts CRLF and multi-line data', () => {
    const p = new SseParser();
    const [f] = p.push('data: {"text": "h\\u00e9llo \\ud83d\\ude00"}\r\n\r\n');
    expect(JSON.parse(f.data).text).toBe('héllo 😀');
    expect(p.push('event: x\ndata: a\ndata: b\n\n')).toEqual([{ event: 'x', data: 'a\nb', id: undefined }]);
  });
});

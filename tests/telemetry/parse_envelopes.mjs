// Parses the envelopes a telemetry receiver got with the official Sentry SDK's own
// envelope parser, checks every item against the shapes the SDK's types give (an error
// event, or a transaction as @sentry/node sends one for a span tree), and prints one JSON
// line: per envelope its items, with what the tests compare (names, nesting, statuses).
//
// node tests/telemetry/parse_envelopes.mjs <file>...   (each file: one envelope body)
import { readFileSync } from 'node:fs';
import { parseEnvelope } from '@sentry/core';

const problems = [];
const HEX32 = /^[0-9a-f]{32}$/;
const HEX16 = /^[0-9a-f]{16}$/;

function check(ok, where, what) {
  if (!ok) problems.push(`${where}: ${what}`);
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// The fields of a `TransactionEvent` with its `contexts.trace` (`TraceContext`) and
// `spans` (`SpanJSON[]`), as @sentry/core declares them and @sentry/node fills them.
function checkTransaction(event, where) {
  check(event.type === 'transaction', where, 'type is not "transaction"');
  check(typeof event.transaction === 'string' && event.transaction.length > 0, where, 'no transaction name');
  check(HEX32.test(event.event_id ?? ''), where, 'event_id is not 32 hex digits');
  check(typeof event.start_timestamp === 'number', where, 'start_timestamp is not a number');
  check(typeof event.timestamp === 'number', where, 'timestamp is not a number');
  check(event.timestamp >= event.start_timestamp, where, 'ends before it starts');
  check(typeof event.platform === 'string', where, 'no platform');
  check(isObject(event.sdk) && typeof event.sdk.name === 'string', where, 'no sdk');
  check(isObject(event.transaction_info) && typeof event.transaction_info.source === 'string', where,
        'no transaction_info.source');
  const trace = event.contexts?.trace;
  check(isObject(trace), where, 'no contexts.trace');
  if (!isObject(trace)) return null;
  check(HEX32.test(trace.trace_id ?? ''), where, 'trace_id is not 32 hex digits');
  check(HEX16.test(trace.span_id ?? ''), where, 'span_id is not 16 hex digits');
  check(trace.parent_span_id === undefined, where, 'a transaction of its own has a parent_span_id');
  check(typeof trace.op === 'string', where, 'no op');
  check(typeof trace.status === 'string', where, 'no status');
  check(isObject(trace.data), where, 'no contexts.trace.data');
  check(Array.isArray(event.spans), where, 'spans is not a list');
  const ids = new Map([[trace.span_id, event.transaction]]);
  for (const s of event.spans ?? []) ids.set(s.span_id, s.description);
  const spans = [];
  for (const [i, s] of (event.spans ?? []).entries()) {
    const w = `${where} span ${i}`;
    check(HEX16.test(s.span_id ?? ''), w, 'span_id is not 16 hex digits');
    check(s.trace_id === trace.trace_id, w, 'another trace_id');
    check(ids.has(s.parent_span_id), w, 'parent_span_id names no span of the transaction');
    check(typeof s.start_timestamp === 'number' && typeof s.timestamp === 'number', w, 'timestamps are not numbers');
    check(s.start_timestamp >= event.start_timestamp - 1e-3 && s.timestamp <= event.timestamp + 1e-3, w,
          'outside its transaction');
    check(typeof s.status === 'string', w, 'no status');
    check(typeof s.op === 'string', w, 'no op');
    check(typeof s.description === 'string', w, 'no description');
    check(isObject(s.data), w, 'no data');
    spans.push({ description: s.description, op: s.op, status: s.status, parent: ids.get(s.parent_span_id),
                 agent: s.data?.['velk.agent.name'] ?? null, exception_type: s.tags?.['exception.type'] ?? null });
  }
  return {
    kind: 'transaction', transaction: event.transaction, op: trace.op, status: trace.status,
    trace_id: trace.trace_id, source: event.transaction_info?.source ?? null,
    agent: trace.data?.['velk.agent.name'] ?? null,
    exception_type: event.tags?.['exception.type'] ?? null,
    http_status: trace.data?.['http.response.status_code'] ?? null, spans,
  };
}

// An `ErrorEvent`: no type, an exception or a message.
function checkError(event, where) {
  check(event.type === undefined, where, 'an error event has a type');
  check(HEX32.test(event.event_id ?? ''), where, 'event_id is not 32 hex digits');
  check(typeof event.timestamp === 'number', where, 'timestamp is not a number');
  const exc = event.exception?.values?.[0];
  check(exc !== undefined || event.message !== undefined, where, 'neither an exception nor a message');
  if (exc) check(typeof exc.type === 'string' && typeof exc.value === 'string', where, 'exception without type or value');
  const trace = event.contexts?.trace;
  if (trace) check(HEX32.test(trace.trace_id ?? ''), where, 'trace_id is not 32 hex digits');
  return {
    kind: 'error', level: event.level ?? null, exception_type: exc?.type ?? null, exception_value: exc?.value ?? null,
    message: event.message?.formatted ?? event.message ?? null, trace_id: trace?.trace_id ?? null,
    extra: event.extra ?? null,
  };
}

const envelopes = [];
for (const file of process.argv.slice(2)) {
  let header;
  let items;
  try {
    [header, items] = parseEnvelope(readFileSync(file));
  } catch (e) {
    problems.push(`${file}: does not parse: ${e.message}`);
    continue;
  }
  check(isObject(header) && HEX32.test(header.event_id ?? ''), file, 'envelope header without event_id');
  const out = [];
  for (const [i, [itemHeader, raw]] of items.entries()) {
    const where = `${file} item ${i}`;
    // An item with a length comes back as its bytes: its JSON must parse as well.
    let payload = raw;
    if (raw instanceof Uint8Array) {
      check(raw.length === itemHeader.length, where, 'shorter than its length');
      try {
        payload = JSON.parse(new TextDecoder().decode(raw));
      } catch (e) {
        problems.push(`${where}: payload does not parse: ${e.message}`);
        continue;
      }
    }
    check(isObject(payload), where, 'payload is not a JSON object');
    if (!isObject(payload)) continue;
    check(payload.event_id === header.event_id, where, 'event_id differs from the envelope header');
    if (itemHeader.type === 'transaction') out.push(checkTransaction(payload, where));
    else if (itemHeader.type === 'event') out.push(checkError(payload, where));
    else problems.push(`${where}: unexpected item type ${itemHeader.type}`);
    if (itemHeader.type === 'transaction' || payload.contexts?.trace) {
      check(isObject(header.trace) && header.trace.trace_id === payload.contexts?.trace?.trace_id, where,
            'envelope header has no trace of the event');
    }
  }
  envelopes.push(out);
}
console.log(JSON.stringify({ problems, envelopes }));

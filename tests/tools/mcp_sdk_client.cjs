#!/usr/bin/env node
// Drives an MCP server over stdio with the official TypeScript SDK's client,
// for tests:
//
//   node mcp_sdk_client.cjs <sdk prefix> <server program> [<arguments>...]
//
// <sdk prefix> is the folder whose node_modules holds @modelcontextprotocol/sdk.
// The server inherits this process's environment. The client connects, lists
// the tools, then makes at once every call in $MCP_SDK_CALLS (a JSON list of
// {"name": ..., "arguments": ...}) and prints one JSON object:
// {"server": serverInfo, "capabilities": ..., "tools": [...],
//  "calls": [{"result": ...} | {"error": {"code": ..., "message": ...}}]}.
"use strict";
const path = require("path");
const { createRequire } = require("module");

const [sdkPrefix, command, ...args] = process.argv.slice(2);
const sdk = createRequire(path.join(path.resolve(sdkPrefix), "package.json"));
const { Client } = sdk("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = sdk("@modelcontextprotocol/sdk/client/stdio.js");

async function main() {
  const transport = new StdioClientTransport({ command, args, env: { ...process.env }, stderr: "inherit" });
  const client = new Client({ name: "nalto-sdk-test", version: "1.0.0" });
  await client.connect(transport);
  const listed = await client.listTools();
  const calls = JSON.parse(process.env.MCP_SDK_CALLS || "[]");
  const settled = await Promise.allSettled(calls.map((c) => client.callTool(c)));
  const out = settled.map((s) =>
    s.status === "fulfilled"
      ? { result: s.value }
      : { error: { code: s.reason && s.reason.code, message: String(s.reason && s.reason.message) } });
  process.stdout.write(JSON.stringify({
    server: client.getServerVersion(),
    capabilities: client.getServerCapabilities(),
    tools: listed.tools,
    calls: out,
  }) + "\n");
  await client.close();
}

main().catch((e) => {
  process.stderr.write(`mcp_sdk_client: ${e && e.stack ? e.stack : e}\n`);
  process.exit(1);
});

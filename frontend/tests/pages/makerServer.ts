// The maker's online service for page tests: the shared stand-in behind a real HTTP server
// on 127.0.0.1 (with CORS for the page's own fetch), and the page's requests to the maker's
// API origin routed to it.
import { createServer, type IncomingMessage } from "node:http";
import type { Page } from "playwright-core";
import {
  createFakeMaker,
  type FakeMaker,
  type FakeMakerOptions,
} from "../../src/testing/fakeMaker";

import { MAKER_API_ORIGIN as API_ORIGIN } from "./harness";
export { API_ORIGIN };

async function readBody(req: IncomingMessage): Promise<string | null> {
  const chunks: Buffer[] = [];
  for await (const c of req) chunks.push(c as Buffer);
  return chunks.length ? Buffer.concat(chunks).toString("utf8") : null;
}

export async function startMakerServer(
  options: FakeMakerOptions = {},
): Promise<{ maker: FakeMaker; url: string; close: () => Promise<void> }> {
  const maker = createFakeMaker(options);
  const server = createServer(async (req, res) => {
    const origin = req.headers.origin ?? "*";
    const cors = {
      "Access-Control-Allow-Origin": origin,
      "Access-Control-Allow-Credentials": "true",
      "Access-Control-Allow-Headers": "content-type, authorization, accept-language",
      "Access-Control-Allow-Methods": "GET, POST, PUT, DELETE, HEAD, OPTIONS",
    };
    if (req.method === "OPTIONS") {
      res.writeHead(204, cors).end();
      return;
    }
    const u = new URL(req.url ?? "/", "http://x");
    const headers: Record<string, string> = {};
    for (const [k, v] of Object.entries(req.headers))
      if (typeof v === "string") headers[k.toLowerCase()] = v;
    const reply = await maker.handle({
      method: req.method ?? "GET",
      path: u.pathname,
      query: u.searchParams,
      headers,
      body: await readBody(req),
    });
    const text =
      reply.text ??
      (reply.body === undefined || reply.status === 204 ? "" : JSON.stringify(reply.body));
    res.writeHead(reply.status, {
      ...cors,
      "Content-Type": reply.text !== undefined ? "text/html" : "application/json",
    });
    res.end(reply.status === 204 ? undefined : text);
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const addr = server.address();
  const url = `http://127.0.0.1:${typeof addr === "object" && addr ? addr.port : 0}`;
  return { maker, url, close: () => new Promise((r) => server.close(() => r())) };
}

/** Sends the page's requests for the maker's API origin to the local stand-in. */
export async function routeMaker(page: Page, serverUrl: string): Promise<void> {
  await page.route(`${API_ORIGIN}/**`, async (route) => {
    const target = route.request().url().replace(API_ORIGIN, serverUrl);
    const response = await route.fetch({ url: target });
    await route.fulfill({ response });
  });
}

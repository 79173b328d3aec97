// Plain HTTP requests with a chosen Host header (fetch won't set one), over loopback.
import http from 'node:http';

export function request(port, { host, path = '/', method = 'GET', headers = {}, body, address = '127.0.0.1', agent } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: address, port, path, method, agent, headers: { ...(host ? { Host: host } : {}), ...headers } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

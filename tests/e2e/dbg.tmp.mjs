import { startApp, request } from './support.mjs';
const app = await startApp({}, { standins: true });
for (let i = 0; i < 5; i++) {
  try { const r = await request(app.port, { path: `/?token=${app.token}` }); console.log('status', r.status); } catch (e) { console.log('err', e.message); }
  await new Promise(r => setTimeout(r, 500));
}
console.log(app.stderr.slice(-3000));
await app.stop();

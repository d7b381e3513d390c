import { launchBrowser, startApp } from './support.mjs';
const app = await startApp();
const browser = await launchBrowser();
const page = await browser.context.newPage();
await page.setViewportSize({ width: 1280, height: 800 });
for (const theme of ['dark', 'light']) {
  await page.addInitScript((t) => localStorage.setItem('mvk-theme', JSON.stringify(t)), theme);
  await page.goto(app.url);
  await page.getByTestId('hub').waitFor();
  await page.waitForTimeout(1500);
  if (theme === 'light') { await page.evaluate(() => document.documentElement.classList.remove('dark')); }
  await page.screenshot({ path: `/tmp/shots/hub-${theme}.png` });
  await page.getByTestId('open-settings').click();
  await page.waitForTimeout(1500);
  await page.screenshot({ path: `/tmp/shots/settings-${theme}.png` });
  await page.keyboard.press('Escape');
}
console.log(app.stderr.slice(-2000));
await browser.close();
await app.stop();

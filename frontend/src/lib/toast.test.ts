// Every toast passes one wrapper that hides secrets in its texts.
import { beforeEach, describe, expect, it } from 'vitest';
import { toast as sonner } from 'sonner';
import { showResult, toast } from './toast';

const SIGNED =
  '下载失败: GET https://h/o.wav?X-Amz-Signature=9f2c&X-Amz-Security-Token=FwoG (Authorization: Bearer sk-live-123)';
const HIDDEN = '下载失败: GET https://h/o.wav?X-Amz-Signature=***&X-Amz-Security-Token=*** (Authorization: Bearer ***)';

// The toasts on screen now, as [kind, title, description].
const shown = () =>
  sonner
    .getToasts()
    .map((t) => [
      ('type' in t && t.type) || 'default',
      'title' in t ? t.title : undefined,
      'description' in t ? t.description : undefined,
    ]);

beforeEach(() => {
  sonner.dismiss();
  sonner.getHistory().length = 0;
});

describe('toast', () => {
  it.each([
    ['default', (m: string, o?: { description?: string }) => toast(m, o)],
    ['success', toast.success],
    ['info', toast.info],
    ['warning', toast.warning],
    ['error', toast.error],
    ['default', toast.message],
    ['loading', toast.loading],
  ] as const)('%s toasts show their title and description with secrets hidden', (kind, show) => {
    show(`翻译失败：${SIGNED}`, { description: 'client_secret=s3cr3t&client_id=app1' });
    show('password=hunter2');
    expect(shown()).toEqual([
      [kind, `翻译失败：${HIDDEN}`, 'client_secret=***&client_id=app1'],
      [kind, 'password=***', undefined],
    ]);
  });

  it('keeps everything else as given: ids, options, texts without secrets, titles that are not text', () => {
    toast.error('翻译失败：keys=2&keyframe=3', { id: 'job-1', duration: 15000 });
    const title = () => 'password=hunter2';
    toast.success(title, { id: 'job-2' });
    showResult('job-3', 'info', `导出完成 ${SIGNED}`);
    const all = sonner.getToasts();
    expect(all.map((t) => ('title' in t ? t.title : undefined))).toEqual([
      '翻译失败：keys=2&keyframe=3',
      title,
      `导出完成 ${HIDDEN}`,
    ]);
    expect(all.map((t) => t.id)).toEqual(['job-1', 'job-2', 'job-3']);
    expect('duration' in all[0] && all[0].duration).toBe(15000);
  });

  it('is the only way the interface reaches sonner toasts', () => {
    const sources = import.meta.glob(['../**/*.ts', '../**/*.tsx', '!../**/*.test.ts', '!../**/*.test.tsx'], {
      query: '?raw',
      import: 'default',
      eager: true,
    }) as Record<string, string>;
    const direct = Object.entries(sources)
      .filter(
        ([file, text]) => file !== './toast.ts' && /import\s*\{[^}]*\btoast\b[^}]*\}\s*from\s*'sonner'/u.test(text),
      )
      .map(([file]) => file);
    expect(Object.keys(sources).length).toBeGreaterThan(50);
    expect(direct).toEqual([]);
  });
});

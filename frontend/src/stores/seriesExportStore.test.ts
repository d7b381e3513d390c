import { beforeEach, describe, expect, it } from 'vitest';
import type { SeriesExportItem, SeriesExportProgressEvent } from '../bridge/seriesMethods';
import { exportPercent, useSeriesExportStore } from './seriesExportStore';

const item = (index: number, status: SeriesExportItem['status'] = 'pending'): SeriesExportItem => ({
  index,
  projectId: `p${index}`,
  episodeNumber: index,
  episodeName: `ep${index}`,
  lang: '英语',
  outputPath: `/out/ep${index}.mp4`,
  status,
});

const progress = (p: Partial<SeriesExportProgressEvent>): SeriesExportProgressEvent => ({
  seriesId: 's',
  current: 1,
  totalCount: 4,
  episodeName: 'ep',
  lang: '英语',
  item: item(1, 'exporting'),
  completedCount: 0,
  failedCount: 0,
  itemPercent: 0,
  message: '',
  ...p,
});

describe('series export store', () => {
  beforeEach(() => {
    useSeriesExportStore.setState({
      seriesId: '',
      phase: 'idle',
      progress: null,
      percent: 0,
      items: [],
      summary: null,
    });
  });

  it('goes idle → choosing → exporting → idle and takes one export at a time', () => {
    const s = () => useSeriesExportStore.getState();
    expect(s().begin('s')).toBe(true);
    expect(s().begin('other')).toBe(false);
    expect(s().phase).toBe('choosing');
    s().start('s', 4, [item(1), item(2), item(3), item(4)]);
    expect(s().phase).toBe('exporting');
    expect(s().progress).toMatchObject({ current: 0, itemPercent: 0, message: '正在准备导出' });
    s().complete({
      seriesId: 's',
      status: 'completed',
      completedCount: 4,
      failedCount: 0,
      totalCount: 4,
      exportDir: '/out',
      errors: [],
      items: [],
    });
    expect(s()).toMatchObject({ phase: 'idle', percent: 100 });
    expect(s().items).toHaveLength(4);
    expect(s().summary?.exportDir).toBe('/out');
    s().dismissResult();
    expect(s().summary).toBeNull();
  });

  it('an error of the call returns to idle without a result', () => {
    const s = () => useSeriesExportStore.getState();
    s().begin('s');
    s().finish('s');
    expect(s()).toMatchObject({ phase: 'idle', summary: null });
  });

  it('the total percent never goes back', () => {
    const s = () => useSeriesExportStore.getState();
    s().begin('s');
    s().start('s', 4, [item(1), item(2), item(3), item(4)]);
    // Second of four files at 50 % after one success.
    s().update(progress({ current: 2, completedCount: 1, itemPercent: 50, item: item(2, 'exporting') }));
    expect(s().percent).toBeCloseTo(37.5);
    // A late event of the same file with a lower value, and the "checking" event of the next.
    s().update(progress({ current: 2, completedCount: 1, itemPercent: 10 }));
    expect(s().percent).toBeCloseTo(37.5);
    s().update(progress({ current: 2, completedCount: 1, itemPercent: 0 }));
    expect(s().percent).toBeCloseTo(37.5);
    s().update(
      progress({ current: 3, completedCount: 1, failedCount: 1, itemPercent: 20, item: item(3, 'exporting') }),
    );
    expect(s().percent).toBeCloseTo(55);
    expect(s().items.find((i) => i.index === 2)?.status).toBe('exporting');
    expect(exportPercent(40, { completedCount: 9, failedCount: 0, itemPercent: 100, totalCount: 4 })).toBe(100);
  });

  it('ignores events of another series', () => {
    const s = () => useSeriesExportStore.getState();
    s().begin('s');
    s().start('other', 2, [item(1)]);
    expect(s().phase).toBe('choosing');
  });
});

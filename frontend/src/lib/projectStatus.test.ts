import { describe, expect, it } from 'vitest';
import { projectCardStatus } from './projectStatus';

const main = (status: string, children: string[]) => ({
  status,
  langChildren: children.map((id, i) => ({ lang: `l${i}`, projectId: id })),
});

describe('projectCardStatus', () => {
  it.each([
    ['a project without children reads its own status', main('dubbed', []), {}, '已配音'],
    ['children not yet dubbed', main('analyzed', ['en', 'ja']), { en: 'analyzed', ja: 'analyzed' }, '已分析'],
    ['children not read yet', main('analyzed', ['en', 'ja']), {}, '已分析'],
    ['one of two dubbed', main('analyzed', ['en', 'ja']), { en: 'dubbed', ja: 'analyzed' }, '已配音 1/2 语种'],
    ['all dubbed', main('analyzed', ['en', 'ja']), { en: 'dubbed', ja: 'dubbed' }, '已配音'],
    ['a child being dubbed', main('analyzed', ['en', 'ja']), { en: 'dubbed', ja: 'dubbing' }, '配音中'],
    ['the main project busy again', main('analyzing', ['en']), { en: 'dubbed' }, '分析中'],
    ['the main project failed', main('failed', ['en']), { en: 'dubbed' }, '失败'],
    ['a video without sound', { status: 'media_ready', noAudioStream: true }, {}, '无音轨'],
    ['a video without sound given lines otherwise', { status: 'analyzed', noAudioStream: true }, {}, '已分析'],
  ])('%s', (_name, project, statuses, label) => {
    expect(projectCardStatus(project, statuses).label).toBe(label);
  });
});

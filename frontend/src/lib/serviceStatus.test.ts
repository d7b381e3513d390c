import { describe, expect, it } from 'vitest';
import {
  DH_CHECK_TEXTS,
  afterInitialCheck,
  afterPeriodicCheck,
  afterSkippedCheck,
  mapAIServerStatus,
  periodicCheckWanted,
  statusBadge,
  type ServiceState,
} from './serviceStatus';

const ready: ServiceState = { status: 'ready', message: '数字人服务已就绪', failures: 0 };

describe('readiness checks', () => {
  it('one failed check of a ready service is tolerated; the second in a row marks it offline', () => {
    const once = afterPeriodicCheck(ready, false, DH_CHECK_TEXTS);
    expect(once.status).toBe('ready');
    const twice = afterPeriodicCheck(once, false, DH_CHECK_TEXTS);
    expect(twice).toMatchObject({ status: 'error', message: '数字人服务已离线' });
    expect(statusBadge(twice.status).label).toBe('离线');
    // A success in between restarts the count.
    expect(afterPeriodicCheck(afterPeriodicCheck(once, true, DH_CHECK_TEXTS), false, DH_CHECK_TEXTS).status).toBe('ready');
  });

  it('while starting the check is skipped and the count restarts', () => {
    const starting: ServiceState = { status: 'starting', message: '', failures: 1 };
    expect(periodicCheckWanted(starting)).toBe(false);
    expect(afterSkippedCheck(starting).failures).toBe(0);
    expect(statusBadge('starting').label).toBe('启动中');
  });

  it('the first check says not started; a later ready answer says ready', () => {
    const init = afterInitialCheck({ status: 'unknown', message: '检测服务中...', failures: 0 }, false, DH_CHECK_TEXTS);
    expect(init).toMatchObject({ status: 'error', message: '数字人服务未开启' });
    expect(afterPeriodicCheck(init, true, DH_CHECK_TEXTS)).toMatchObject({ status: 'ready', message: '数字人服务已就绪' });
  });

  it('maps the AI server event statuses and labels the badges', () => {
    expect(['starting', 'ready', 'remote', 'timeout', 'error', 'stopped'].map(mapAIServerStatus)).toEqual([
      'starting',
      'ready',
      'error',
      'timeout',
      'error',
      'unknown',
    ]);
    expect(['ready', 'timeout', 'unknown'].map((s) => statusBadge(s).label)).toEqual(['在线', '离线', '未知']);
  });
});

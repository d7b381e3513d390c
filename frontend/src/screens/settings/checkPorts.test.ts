import { describe, expect, it } from 'vitest';
import { PORT_CLASH_ERROR, PORT_RANGE_ERROR, checkPorts } from './SettingsDialog';

describe('ports', () => {
  it.each([
    ['11223', '11224', { ai: 11223, dh: 11224 }],
    ['1', '65535', { ai: 1, dh: 65535 }],
    ['11223', '11223', { error: PORT_CLASH_ERROR }],
    ['0', '11224', { error: PORT_RANGE_ERROR }],
    ['70000', '11224', { error: PORT_RANGE_ERROR }],
    ['112.5', '11224', { error: PORT_RANGE_ERROR }],
    ['', '11224', { error: PORT_RANGE_ERROR }],
  ])('%s and %s', (ai, dh, expected) => {
    expect(checkPorts(ai, dh)).toEqual(expected);
  });
});

// The speaker menu of a table row: choose a speaker for the line, rename one, or add a new one.
import { useEffect, useRef, useState } from 'react';
import { Check, Pencil, Plus, UserRound } from 'lucide-react';
import { Button, Dialog, IconButton, TextInput, cx } from '../../components/ui';
import type { Speaker } from './speakers';

export interface SpeakerMenuProps {
  open: boolean;
  onClose: () => void;
  speakers: Speaker[];
  current: string;
  onChoose: (speaker: Speaker) => void;
  onRename: (speaker: Speaker, name: string) => void;
  // The new speaker's name; the caller makes its id and assigns it to the line.
  onAdd: (name: string) => void;
}

export function SpeakerMenu({ open, onClose, speakers, current, onChoose, onRename, onAdd }: SpeakerMenuProps) {
  const [renaming, setRenaming] = useState('');
  const [renameText, setRenameText] = useState('');
  const [adding, setAdding] = useState(false);
  const [newName, setNewName] = useState('');
  const renameInput = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (!open) {
      setRenaming('');
      setAdding(false);
      setNewName('');
    }
  }, [open]);
  useEffect(() => {
    if (renaming) renameInput.current?.focus();
  }, [renaming]);

  const commitRename = (s: Speaker) => {
    const name = renameText.trim();
    setRenaming('');
    if (name) onRename(s, name);
  };
  const commitAdd = () => {
    const name = newName.trim();
    if (!name) return;
    setAdding(false);
    setNewName('');
    onAdd(name);
    onClose();
  };
  const editing = !!renaming || adding;

  return (
    <Dialog
      open={open}
      onClose={onClose}
      // Escape inside a name field cancels that field only.
      closeDisabled={editing}
      title="说话人"
      icon={<UserRound className="h-4 w-4 text-accent" />}
      width="max-w-xs"
      testId="speaker-menu"
      bodyClassName="p-2"
    >
      <ul className="space-y-0.5" aria-label="说话人">
        {speakers.map((s) => (
          <li key={s.id} className="group flex items-center gap-1">
            {renaming === s.id ? (
              <div className="flex flex-1 items-center gap-1 p-1">
                <TextInput
                  ref={renameInput}
                  value={renameText}
                  aria-label="重命名"
                  onChange={(e) => setRenameText(e.target.value)}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter') commitRename(s);
                    if (e.key === 'Escape') {
                      e.preventDefault();
                      setRenaming('');
                    }
                  }}
                  className="h-8"
                />
                <Button size="sm" variant="primary" onClick={() => commitRename(s)}>
                  保存
                </Button>
                <Button size="sm" variant="ghost" onClick={() => setRenaming('')}>
                  取消
                </Button>
              </div>
            ) : (
              <>
                <button
                  type="button"
                  className={cx(
                    'flex min-w-0 flex-1 items-center gap-2 rounded-md px-2.5 py-2 text-left text-sm hover:bg-surface-3 focus-visible:bg-accent-soft focus-visible:outline-none',
                    s.id === current && 'text-accent',
                  )}
                  onClick={() => {
                    onChoose(s);
                    onClose();
                  }}
                >
                  <span className="truncate">{s.name}</span>
                  {s.id === current && <Check className="ml-auto h-4 w-4 shrink-0" />}
                </button>
                <IconButton
                  label="重命名"
                  className="h-8 w-8 opacity-60 group-hover:opacity-100"
                  onClick={() => {
                    setAdding(false);
                    setRenaming(s.id);
                    setRenameText(s.name);
                  }}
                >
                  <Pencil className="h-3.5 w-3.5" />
                </IconButton>
              </>
            )}
          </li>
        ))}
      </ul>
      <div className="mt-1 border-t border-line pt-2">
        {adding ? (
          <div className="flex items-center gap-1 p-1">
            <TextInput
              autoFocus
              value={newName}
              placeholder="输入名称"
              aria-label="输入名称"
              onChange={(e) => setNewName(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') commitAdd();
                if (e.key === 'Escape') {
                  e.preventDefault();
                  setAdding(false);
                }
              }}
              className="h-8"
            />
            <Button size="sm" variant="primary" onClick={commitAdd}>
              保存
            </Button>
            <Button size="sm" variant="ghost" onClick={() => setAdding(false)}>
              取消
            </Button>
          </div>
        ) : (
          <Button
            variant="ghost"
            size="sm"
            className="w-full justify-start"
            onClick={() => {
              setRenaming('');
              setAdding(true);
            }}
          >
            <Plus className="h-4 w-4" /> 新增说话人
          </Button>
        )}
      </div>
    </Dialog>
  );
}

import type { ComponentChildren } from 'preact';
import { useId, useLayoutEffect, useRef } from 'preact/hooks';

interface DialogProps {
  title: string;
  open: boolean;
  onClose: () => void;
  children: ComponentChildren;
  actions?: ComponentChildren;
  wide?: boolean;
  /** Role "alertdialog" for questions that must be answered. */
  alert?: boolean;
  /** On opening, the dialog itself takes the focus instead of its first control. */
  focusSelf?: boolean;
}

/** A modal native <dialog>: focus is trapped and restored by the browser; Escape closes. */
export function Dialog({ title, open, onClose, children, actions, wide, alert, focusSelf }: DialogProps) {
  const ref = useRef<HTMLDialogElement>(null);
  const titleId = useId();
  // Opened and closed in the render's own commit: the keyboard layer tells an
  // open dialog by the element, and a key pressed once the dialog's content
  // is gone must not find it still open.
  useLayoutEffect(() => {
    const d = ref.current;
    if (!d) return;
    if (open && !d.open) {
      d.showModal();
      // The dialog itself takes the focus, not its first button: a key
      // pressed by mistake must not answer it.
      if (focusSelf) d.focus();
    }
    if (!open && d.open) d.close();
  }, [open]);
  return (
    <dialog
      ref={ref}
      class={wide ? 'wide' : undefined}
      role={alert ? 'alertdialog' : 'dialog'}
      tabIndex={focusSelf ? -1 : undefined}
      aria-labelledby={titleId}
      onCancel={(e) => {
        e.preventDefault();
        onClose();
      }}
    >
      {open && (
        <>
          <div class="dialog-body">
            <h2 id={titleId}>{title}</h2>
            {children}
          </div>
          {actions && <div class="dialog-actions">{actions}</div>}
        </>
      )}
    </dialog>
  );
}

interface ConfirmProps {
  title: string;
  open: boolean;
  confirmLabel: string;
  onConfirm: () => void;
  onCancel: () => void;
  danger?: boolean;
  busy?: boolean;
  /** The confirm button stays disabled (the question cannot be answered yes right now). */
  disabled?: boolean;
  /** When set, the confirm button stays disabled until the user types this text. */
  typeToConfirm?: string;
  typed?: string;
  onTyped?: (v: string) => void;
  children?: ComponentChildren;
}

export function ConfirmDialog(p: ConfirmProps) {
  const blocked = p.typeToConfirm !== undefined && p.typed !== p.typeToConfirm;
  return (
    <Dialog
      title={p.title}
      open={p.open}
      onClose={p.onCancel}
      alert
      actions={
        <>
          <button type="button" onClick={p.onCancel}>
            Cancel
          </button>
          <button
            type="button"
            class={p.danger ? 'danger solid' : 'primary'}
            disabled={blocked || p.busy || p.disabled}
            onClick={p.onConfirm}
          >
            {p.busy ? 'Working…' : p.confirmLabel}
          </button>
        </>
      }
    >
      {p.children}
      {p.typeToConfirm !== undefined && (
        <div class="field">
          <label for="confirm-typed">
            Type <strong class="mono">{p.typeToConfirm}</strong> to confirm
          </label>
          <input
            id="confirm-typed"
            value={p.typed ?? ''}
            autoFocus
            onInput={(e) => p.onTyped?.((e.currentTarget as HTMLInputElement).value)}
          />
        </div>
      )}
    </Dialog>
  );
}
